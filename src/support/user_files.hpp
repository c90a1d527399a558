#pragma once
// The user's own files at the top of the install directory (environment file, installed
// marker, configuration and its backups) and how two copies of one are joined so that no
// setting of either is lost.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar::user_files {

// ".manifest-timestamp": the signing time of the newest release manifest accepted here, which
// must outlive an update for an older manifest to stay refused.
inline constexpr std::array<std::string_view, 4> kNamed = {".env", ".installed",
                                                           ".manifest-timestamp", "velmar.yml"};
inline constexpr std::string_view kConfigBackupPrefix = "velmar.yml.bak.";
inline constexpr std::string_view kMarker = ".installed";

bool is_user_file(std::string_view name);

// The launcher's run-time state (its pid files): never part of a release.
inline constexpr std::string_view kRuntimeDir = "pids";
// The folders of the logs ("logs") and of the Python runtime's stores ("uv"): never part of a
// release either, so that a link found there is the user's own (logs kept on another disk)
// and is followed, while a release can never put one there.
inline constexpr std::array<std::string_view, 2> kStoreDirs = {"logs", "uv"};

// What an archive may put at a name at the top of the install directory. The installer
// writes and reads the user's files and its own temporary files there later, so those names
// take a regular file only: a link or special file could send a later write elsewhere.
enum class TopLevel {
  any,           // an ordinary name of the release
  regular_only,  // a user file, or a temporary name of the installer's writers
  never,         // the installed marker, the run-time state folder and the store folders
};
TopLevel top_level_kind(std::string_view name);

// ---- links the user keeps at these names ----
// Dotfiles managers keep .env or velmar.yml as a symbolic link to a file elsewhere. Such a
// link is the user's when the link and the regular file it resolves to both belong to this
// user: the installer reads that file, replaces it (in its own folder) and keeps the link.
// A release never puts a link at these names (top_level_kind), so one found in the install
// directory was made there by the user. Anything else at the name (a dangling link, a link
// to a folder, a FIFO or another user's file) is not followed, as before.
inline constexpr std::array<std::string_view, 2> kLinkable = {".env", "velmar.yml"};

// The file that holds the user file at `path`: the one a user link there resolves to, else
// `path` itself.
std::filesystem::path where_kept(const std::filesystem::path& path);

// Carries the user links at the linkable names of the previous installation `backup` into
// the new `install` where it has nothing at that name, as the same links (resolving to the
// same files). A link whose file lies inside `backup` would be left dangling: that file
// takes the link's place in `backup` instead, to be carried over as the user's regular file.
// Anything else is left where it is. Fails, naming the path, when a link could not be
// carried; the links already carried stay carried.
Result<void> carry_over_links(const std::filesystem::path& backup,
                              const std::filesystem::path& install);

// Removes what a killed write of a user file left beside it: replace_file's temporary
// siblings of each user file in the install directory `install`, and of the files the user
// links there lead to, beside those files. Only for a process that holds the installer lock,
// which every writer of these files takes.
void remove_stale_temps(const std::filesystem::path& install);

// ---- configuration backups ----
// A configuration that is set aside goes to velmar.yml.bak.{n} in `dir` with the first n from
// `first` up whose name is free: an earlier backup of the same second is never overwritten.
// Moves `from` there by rename. Returns the backup's path.
Result<std::filesystem::path> set_config_aside(const std::filesystem::path& from,
                                               const std::filesystem::path& dir,
                                               std::uint64_t first);
// The same for a copy: `bytes` as a new file with permissions `mode`.
Result<std::filesystem::path> write_config_backup(std::string_view bytes,
                                                  const std::filesystem::path& dir,
                                                  std::uint64_t first, unsigned mode);

// Appends to `newer` the entries of `older` whose keys `newer` lacks (entries as the
// environment file reads them: "key=value" lines whose trimmed key does not start with "#").
// `newer` is kept byte for byte. Nothing to add: nullopt.
std::optional<std::string> merge_env(std::string_view newer, std::string_view older);

// The same for velmar.yml by top-level key: `newer`'s keys and values, then those only
// `older` has. The result is written afresh in block style. Fails when either document's
// root is not a mapping.
Result<std::optional<std::string>> merge_config(std::string_view newer, std::string_view older);

}  // namespace velmar::user_files
