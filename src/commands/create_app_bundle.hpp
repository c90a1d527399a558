#pragma once
// The macOS application bundle that makes the installed launcher show up as an app.
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velmar::commands {

inline constexpr const char* kApplicationsDir = "/Applications";

// Builds or refreshes "{applications_dir}/Velmar Studio.app" from the launcher at
// `launcher_path` and returns the bundle's path. Files in an existing bundle that are not
// ours are left alone.
struct AppBundleOptions {
  // Where the bundle goes; tests redirect it.
  std::filesystem::path applications_dir = kApplicationsDir;
};

Result<std::string> create_app_bundle(const std::string& launcher_path, const std::string& version,
                                      const AppBundleOptions& options = {});

// "&", then "<", then ">" replaced by their entities; nothing else changes.
std::string escape_plist_text(const std::string& text);

}  // namespace velmar::commands
