#pragma once
// Who the installer is. The version and the identifier come from the build (CMake's project
// version and VELMAR_APP_ID), so that nothing states them a second time.
#include <string>
#include <string_view>

#include "support/minisign.hpp"

namespace velmar::identity {

inline constexpr std::string_view kProductName = "Velmar Studio Installer";
// Reverse-domain; its last label is `installer`.
inline constexpr std::string_view kAppId = VELMAR_APP_ID;
inline constexpr std::string_view kVersion = VELMAR_VERSION;
inline constexpr int kVersionMajor = VELMAR_VERSION_MAJOR;
inline constexpr int kVersionMinor = VELMAR_VERSION_MINOR;
inline constexpr int kVersionPatch = VELMAR_VERSION_PATCH;

// What --version prints: "velmar-installer 0.1.0", and for a build that trusts no release key
// the warning that it installs whatever manifest the server sends.
inline std::string version_line(bool signed_build = !minisign::release_keys().empty()) {
  std::string line = "velmar-installer " + std::string(kVersion);
  if (!signed_build) line += " (unsigned: release manifests are not signature-checked)";
  return line;
}

}  // namespace velmar::identity
