#pragma once
// Platform services the page calls directly, each through the dispatcher with the commands'
// error rules: the opener (with its scopes), events (listen, emit, emit to a target), path
// operations and standard directories, operating-system information, and the read-only
// window queries with the title-bar maximize toggle.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/window_host.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::facilities {

// Hands a URI to the desktop's default handler. The shell provides it (GIO); tests record.
using LaunchUri = std::function<Result<void>(const std::string& uri)>;

// Only mailto:, tel:, http:// and https:// leave the installer.
bool url_allowed(std::string_view url);

// The product's log folder and anything below it, judged after `..` and symlinks are
// resolved. Returns the resolved path when allowed.
Result<std::filesystem::path> log_path_allowed(const std::string& path,
                                               const paths::Env& home = paths::system_env());

Result<void> open_url(const LaunchUri& launch, const std::string& url);
Result<void> open_path(const LaunchUri& launch, const std::string& path,
                       const paths::Env& home = paths::system_env());

// A file:// URI for an absolute path, percent-encoding what a URI may not carry.
std::string file_uri(const std::filesystem::path& path);

// The label of the installer's one window, the only target events can be emitted to.
inline constexpr std::string_view kMainWindow = "main";

// `window` is the shell's window; without one (the --invoke CLI) the window facilities
// fail with "window main is not available".
std::vector<bridge::Command> facility_table(LaunchUri launch,
                                            std::shared_ptr<bridge::WindowHost> window = nullptr);

}  // namespace velmar::facilities
