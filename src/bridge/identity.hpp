#pragma once
// Who the installer is. The version and the identifier come from the build (CMake's project
// version and VELMAR_APP_ID), so that nothing states them a second time.
#include <string_view>

namespace velmar::identity {

inline constexpr std::string_view kProductName = "Velmar Studio Installer";
// Reverse-domain; its last label is `installer`.
inline constexpr std::string_view kAppId = VELMAR_APP_ID;
inline constexpr std::string_view kVersion = VELMAR_VERSION;
inline constexpr int kVersionMajor = VELMAR_VERSION_MAJOR;
inline constexpr int kVersionMinor = VELMAR_VERSION_MINOR;
inline constexpr int kVersionPatch = VELMAR_VERSION_PATCH;

}  // namespace velmar::identity
