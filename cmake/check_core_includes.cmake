# Fails the build when a file of the GTK-free core includes a GTK, GDK, WebKit, GLib or
# GIO header: the core must stay testable without a display.
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|gdk-pixbuf|webkit2?|jsc|glib|gio|gobject|libsoup)[-0-9.]*(/|\\.h[>\"])")
  if(lines)
    message(FATAL_ERROR "${file} belongs to the core but includes a shell header: ${lines}\nMove that code to src/shell/.")
  endif()
  # The core never looks up at the front ends; the terminal front end never at the window.
  file(STRINGS "${file}" upward REGEX "^[ \t]*#[ \t]*include[ \t]*\"(shell|terminal)/")
  if(LAYER STREQUAL "terminal")
    list(FILTER upward EXCLUDE REGEX "\"terminal/")
  endif()
  if(upward)
    message(FATAL_ERROR "${file} includes a file of a layer above it: ${upward}")
  endif()
endforeach()
file(TOUCH "${STAMP}")
