#pragma once
// The Linux counterpart of the application bundle: a desktop entry and the product's icons
// in the user's data folder, so that the launcher shows up in the desktop's app menu.
#include <string>
#include <string_view>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

inline constexpr const char* kDesktopEntryName = "velmar-studio.desktop";
inline constexpr const char* kDesktopIconName = "velmar-studio";

// Writes "{data home}/applications/velmar-studio.desktop" for the launcher at
// `launcher_path`, and the icon set under "{data home}/icons/hicolor", and returns the entry's
// path. The data home is XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// Every file is replaced atomically, so an update leaves exactly one entry.
struct DesktopEntryOptions {
  paths::Env env = paths::system_env();
};

Result<std::string> create_desktop_entry(const std::string& launcher_path,
                                         const std::string& version,
                                         const DesktopEntryOptions& options = {});

// One argument of an Exec line: quoted when it holds a reserved character, with `"`, "`",
// "$" and "\" escaped inside the quotes and "%" doubled.
std::string quote_exec_argument(std::string_view argument);

// A value of type string: "\", newline, tab and carriage return escaped.
std::string escape_desktop_string(std::string_view value);

}  // namespace velmar::commands
