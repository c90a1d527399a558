#pragma once
// Platform services the page calls directly: the opener (with its scopes), the user's
// temporary directory and event listening.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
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

std::vector<bridge::Command> facility_table(LaunchUri launch);

}  // namespace velmar::facilities
