#pragma once
// The user's own files at the top of the install directory (environment file, installed
// marker, configuration and its backups) and how two copies of one are joined so that no
// setting of either is lost.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar::user_files {

inline constexpr std::array<std::string_view, 3> kNamed = {".env", ".installed", "velmar.yml"};
inline constexpr std::string_view kConfigBackupPrefix = "velmar.yml.bak.";

bool is_user_file(std::string_view name);

// The launcher's run-time state (its pid files): never part of a release.
inline constexpr std::string_view kRuntimeDir = "pids";

// What an archive may put at a name at the top of the install directory. The installer
// writes and reads the user's files and its own temporary files there later, so those names
// take a regular file only: a link or special file could send a later write elsewhere.
enum class TopLevel {
  any,           // an ordinary name of the release
  regular_only,  // a user file, or a temporary name of the installer's writers
  never,         // the run-time state folder
};
TopLevel top_level_kind(std::string_view name);

// Appends to `newer` the entries of `older` whose keys `newer` lacks (entries as the
// environment file reads them: "key=value" lines whose trimmed key does not start with "#").
// `newer` is kept byte for byte. Nothing to add: nullopt.
std::optional<std::string> merge_env(std::string_view newer, std::string_view older);

// The same for velmar.yml by top-level key: `newer`'s keys and values, then those only
// `older` has. The result is written afresh in block style. Fails when either document's
// root is not a mapping.
Result<std::optional<std::string>> merge_config(std::string_view newer, std::string_view older);

}  // namespace velmar::user_files
