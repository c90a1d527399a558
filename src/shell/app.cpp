#include "shell/app.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "bridge/cli.hpp"
#include "bridge/identity.hpp"
#include "shell/gio_open.hpp"
#include "shell/window.hpp"

namespace velmar::shell {

namespace {

// The page must at least have its document; anything less is a broken build.
bool page_is_complete(std::span<const assets::PackedAsset> page) {
  for (const auto& a : page)
    if (a.name == "index.html") return static_cast<bool>(assets::inflate(a));
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--invoke") {
      if (i + 1 >= argc) {
        std::cerr << "usage: velmar-installer --invoke COMMAND ['JSON-ARGS']\n";
        return 2;
      }
      return cli::run_invoke(argv[i + 1], i + 2 < argc ? argv[i + 2] : "{}", gio_launcher());
    }
    if (arg == "--automation") options.automation = true;
    if (arg == "--version") {
      std::cout << "velmar-installer " << identity::kVersion << "\n";
      return 0;
    }
  }
  if (const char* url = std::getenv("VELMAR_MANIFEST_URL_OVERRIDE"))
    options.manifest_url_override = url;

  const auto page = assets::page_assets();
  if (!page_is_complete(page)) {
    std::cerr << "the generated application context panicked during creation: "
                 "the page assets are missing or corrupt\n";
    return 101;
  }
  // The identifier names the program to the desktop (window class, WebKit's own folders).
  g_set_prgname(std::string(identity::kAppId).c_str());
  g_set_application_name(kTitle);
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "error while running velmar installer application: cannot open display\n"
                 "The installer's window needs a graphical session (an X11 or Wayland display).\n"
                 "On a machine without one, install from the terminal: velmar-installer --headless\n";
    return 1;
  }
  return run_window(options, page);
}

}  // namespace velmar::shell
