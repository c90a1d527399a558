/*
 * Puts a desktop entry and its three icons into the user's data folder. create_desktop_entry
 * resolves that folder and checks its arguments before touching the disk, then passes each file to
 * place, which makes the directory and replaces the file. The icons go first and the entry last,
 * so a failed icon write ends the call before the entry is written. The first error is returned
 * with its context added in front; files already placed stay.
 */
#include "commands/desktop_entry.hpp"

#include <filesystem>
#include <tuple>

#include "support/fs.hpp"

namespace velmar::resources {
// The icon set, compiled into the installer at build time.
std::string_view desktop_icon_128_png();
std::string_view desktop_icon_256_png();
std::string_view desktop_icon_svg();
}  // namespace velmar::resources

namespace velmar::commands {

namespace fs = std::filesystem;

namespace {

// Gives none only when XDG_DATA_HOME is unusable and no home directory is found either; an empty
// value counts as unset.
std::optional<fs::path> data_home(const paths::Env& env) {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (auto xdg = env.getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return fs::path(*xdg);
  auto home = paths::home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

Result<void> place(const fs::path& dir, const std::string& name, std::string_view bytes,
                   unsigned mode) {
  // With an error code, a directory that cannot be made comes back as a Result instead of an
  // exception; one that already exists is no error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create " + dir.string() + ": " + fsx::error_text(ec));
  if (auto written = fsx::replace_file(dir / name, bytes, mode); !written)
    return fail("Failed to write " + (dir / name).string() + ": " + written.error());
  return {};
}

bool is_reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  // An empty argument is quoted too, giving "", since bare it would vanish from the line.
  bool quote = argument.empty();
  for (char c : argument) quote = quote || is_reserved(c);
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    // A percent sign starts a field code in an Exec line, even outside quotes, so it is doubled
    // but does not itself cause quoting.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string escape_desktop_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      // The cast keeps UTF-8 bytes from 0x80 up: as signed chars they would be negative, compare
      // below 0x20 and be dropped.
      default:
        // Other control characters have no escape and are not allowed in a value.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
  }
  return out;
}

Result<std::string> create_desktop_entry(const std::string& launcher_path,
                                         const std::string& version,
                                         const DesktopEntryOptions& options) {
  const paths::Env& env = options.env;
  auto base = data_home(env);
  if (!base) return fail("Failed to create desktop entry: Could not determine home directory");
  if (!paths::is_valid_utf8(launcher_path) || !paths::is_valid_utf8(version))
    return fail("Failed to create desktop entry: the launcher path and version must be UTF-8");
  if (!fs::path(launcher_path).is_absolute())
    return fail("Failed to create desktop entry: launcher path is not absolute: " + launcher_path);

  const fs::path icons = *base / "icons" / "hicolor";
  const std::string png = std::string(kDesktopIconName) + ".png";
  for (auto [dir, bytes, name] :
       {std::tuple{icons / "128x128" / "apps", resources::desktop_icon_128_png(), png},
        std::tuple{icons / "256x256" / "apps", resources::desktop_icon_256_png(), png},
        std::tuple{icons / "scalable" / "apps", resources::desktop_icon_svg(),
                   std::string(kDesktopIconName) + ".svg"}}) {
    if (auto placed = place(dir, name, bytes, 0644); !placed)
      return fail("Failed to create desktop entry: " + placed.error());
  }

  // Exec is quoted first and string-escaped second, because a reader undoes them in the reverse
  // order: /opt/a$b becomes "/opt/a\$b" and is stored as "/opt/a\\$b". Escaping also keeps a
  // newline in the path or version from starting another key.
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.4\n"
      "Name=Velmar Studio\n"
      "Comment=Local studio for agentic workflows\n"
      "Exec=" +
      escape_desktop_string(quote_exec_argument(launcher_path)) +
      "\n"
      "Icon=" +
      kDesktopIconName +
      "\n"
      "Terminal=false\n"
      "Categories=Development;\n"
      "X-Velmar-Version=" +
      escape_desktop_string(version) + "\n";
  const fs::path apps = *base / "applications";
  if (auto placed = place(apps, kDesktopEntryName, entry, 0644); !placed)
    return fail("Failed to create desktop entry: " + placed.error());
  return (apps / kDesktopEntryName).string();
}

}  // namespace velmar::commands
