#pragma once
// The previous installation kept aside during an extraction, and the user's files in it;
// the swaps of an update and of a rollback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands::backup {

// Gets a backup left by a killed run out of the way without losing the user's files. With
// no install directory the backup simply becomes it again; so it does when something other
// than a folder is at the install directory's path, which is first set aside. Otherwise the
// install directory (which may hold a partial extraction, and whose user files are the newer
// ones) receives what it lacks: missing user files are moved in, a .env present in both gains
// the keys only the backup has, velmar.yml likewise by top-level key, and a velmar.yml.bak.
// file that differs from the install directory's is kept under the next free name (as is a
// velmar.yml that cannot be merged). Only regular files count as user files, on either side:
// a folder, link or special file where one is expected is removed (a link, never its
// target). Then the backup is removed. A backup that cannot be salvaged or removed whole
// (a file too large to read, a folder that cannot be entered) is set aside under a free name
// beside it ("local.bak.<seconds>") rather than blocking every later update.
// Returns a notice for the user about each thing set aside. Fails with the system's text
// when even that fails or `stop` is requested; the backup, or what is left of it, then
// stays, and nothing is removed from it before every user file is out.
// `after_each` runs after every user file dealt with.
Result<std::vector<std::string>> settle_stale(const std::filesystem::path& install,
                                              const std::filesystem::path& backup,
                                              const std::function<void()>& after_each,
                                              std::stop_token stop);

// The part of settle_stale that joins the user's files of `backup` into those of `install`,
// the backup left in place; the user file named `except` stays where it is.
Result<void> salvage_user_files(const std::filesystem::path& install,
                                const std::filesystem::path& backup,
                                const std::function<void()>& after_each,
                                std::string_view except = {});

// Moves ".env", ".installed", ".manifest-timestamp", "velmar.yml" and every "velmar.yml.bak.*"
// that is a regular file from the backup into the new installation unless it already has a
// regular file of that name (the archive's copy wins). A moved .env is made readable by its owner
// only. A move is atomic, so a kill midway leaves each file whole in one of the two places. Returns
// false if some user file could be neither moved nor copied: the backup must then be kept.
bool carry_over(const std::filesystem::path& backup, const std::filesystem::path& install,
                const std::function<void()>& after_each);

// Moves the installer's own log ("logs/installer.log" and the rotated "installer.log.1") from
// the backup into the new installation, so that the history of this run and earlier ones
// survives an update. Only regular files in real folders on both sides, never through a
// link, and never over a file the release brought. The user's own link at the logs folder
// (fsx::is_own_folder_link) goes over itself instead, still leading where it led. Best
// effort: a log that cannot be moved stays behind.
void carry_logs(const std::filesystem::path& backup, const std::filesystem::path& install);

// The install directory without trailing separators and, when it is the user's own link to a
// folder of the user's, that folder: an installation moved to another disk stays there, and
// its backup and kept version are made beside it so that every rename stays on one file
// system. Anything else is used as it is.
std::filesystem::path resolve_install(const std::string& dest);

// The backup of `install`: its sibling with the extension "bak".
std::filesystem::path backup_of(std::filesystem::path install);

struct StopLauncher {
  paths::Env env = paths::system_env();
  std::chrono::milliseconds wait{35'000};
  std::chrono::milliseconds poll{250};
  std::stop_token stop;
  // Sends SIGTERM; tests observe it instead of signalling real processes.
  std::function<void(pid_t)> terminate;
};

// Asks a running launcher to end and gives it time to remove its pid file, so that its files
// are not moved from under it. A pid file that names another process is stale: its number may
// since have been given to an unrelated program, which gets no signal.
void stop_launcher(const StopLauncher& how);

// The previous installation's marker, read from the backup before the user's files leave it:
// its bytes and the version they record. None when there is no usable one.
struct OldMarker {
  std::string bytes;
  std::string version;
};
std::optional<OldMarker> old_marker(const std::filesystem::path& backup);

struct Room {
  std::uint64_t floor = 0;
  std::function<std::optional<std::uint64_t>(int fd)> free_space;
};

// After a successful update whose user files are all carried out of `backup`: the previous
// installation becomes the kept version beside `install` (kept::kept_dir), replacing the one
// kept before, with `marker` as its record and without the user's files, logs or run-time
// state. It is removed instead, and the update stands, when it has no record, when less than
// `room.floor` would stay free on the file system once the version kept before is gone, or
// when keeping fails, and when it is `new_version` itself (a reinstall): the version kept
// before then stays. Each outcome is noted for the installer's log (call_notes) and
// returned as one sentence.
std::string keep_or_remove(const std::filesystem::path& backup,
                           const std::filesystem::path& install,
                           const std::optional<OldMarker>& marker, const Room& room,
                           std::stop_token stop,
                           const std::optional<std::string>& new_version = std::nullopt);

// ---- going back to the kept version ----
// A rollback under way is recorded in "<install>.rollback" beside the install directory
// (~/.velmar/local.rollback) from before its first rename until it is done, so that the next
// run can tell its half-done state from an update's (settle::half_done).
struct Journal {
  std::string from;  // the version being replaced
  std::string to;    // the kept version being put back
};
std::filesystem::path journal_of(std::filesystem::path install);
Result<void> write_journal(const std::filesystem::path& path, const Journal& journal);

// Writes the installed marker of `install` for `version`, dated `now_secs`, by rename.
Result<void> write_marker(const std::filesystem::path& install, const std::string& version,
                          std::int64_t now_secs);
// Notes in `install` that it went back from `from` (kept::kRolledBackNote).
Result<void> write_rolled_back_note(const std::filesystem::path& install, const std::string& from);

// Removes from the kept tree `dir`, before it is put back, what a rollback must not take into
// the installation: any user file but its record (the user's current ones come instead),
// logs, run-time state, an older rollback note (links removed, never followed).
Result<void> strip_kept_tree(const std::filesystem::path& dir);

// Where a rollback leaves the version it replaced, whose removal waits until the kept one
// runs: "<install>.replaced" beside the install directory.
std::filesystem::path replaced_of(std::filesystem::path install);

}  // namespace velmar::commands::backup
