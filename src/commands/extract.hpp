#pragma once
// Installs a release archive into the install directory, keeping the previous installation
// aside until the new one is complete and carrying the user's own files over.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/launcher_contract.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct ExtractProgress {
  std::uint64_t entries_done = 0;
};
struct ExtractDone {};
struct ExtractError {
  std::string message;  // the command's error string
};
using ExtractEvent = std::variant<ExtractProgress, ExtractDone, ExtractError>;
void to_json(Json& j, const ExtractEvent& event);

struct ExtractLimits {
  std::chrono::milliseconds stop_wait = launcher::kStopWait;
  std::chrono::milliseconds stop_poll = launcher::kStopPoll;
  std::chrono::milliseconds progress_interval{200};
  // Extraction stops, and the previous installation is put back, before it would leave less
  // than this free on the install directory's file system.
  std::uint64_t disk_floor = std::uint64_t{64} << 20;
  // The archive's directories whose modes are applied at the end are kept in memory up to
  // this (their names and the tree that shares their prefixes); past it extraction fails.
  std::size_t max_directory_bytes = std::size_t{32} << 20;
  // The entry names of one archive together, past which extraction fails: every name is
  // decoded and walked, so an archive of endless long names would otherwise run for minutes.
  std::uint64_t max_name_bytes = std::uint64_t{256} << 20;
  std::function<std::optional<std::uint64_t>(int fd)> free_space = fsx::free_bytes;
};

// Points of an extraction at which a test may end the process, to prove that a kill at any
// of them loses none of the user's files.
enum class ExtractStep {
  salvaged_user_file,  // one user file taken from a stale backup
  before_move,         // the install directory is about to be moved aside
  moved_aside,         // the previous installation now lives only in the backup
  entry_done,          // one archive entry processed
  dir_mode_applied,    // one directory's mode and time set, once every entry is written
  marker_written,      // the new tree is whole and its marker written
  carried_over,        // one user file moved from the backup into the new installation
  before_backup_removal,
};

struct ExtractOptions {
  paths::Env env = paths::system_env();
  ExtractLimits limits;
  // Requested when the installer shuts down: extraction stops and the previous
  // installation is put back.
  std::stop_token stop;
  // The release being installed. Recorded as the installed marker the moment its files are
  // all in place, before any user file moves and before a stop is honoured, so that the marker
  // never names another tree; and a replaced installation of this same version is not kept
  // in place of the version kept before. Without it the previous marker is copied at that moment.
  std::optional<std::string> version;
  // Sends SIGTERM; tests observe it instead of signalling real processes.
  std::function<void(pid_t)> terminate;
  std::function<void(ExtractStep)> on_step;
  // Told what was set aside to keep a stale backup from blocking the update (one sentence
  // each); by default it goes to standard error.
  std::function<void(const std::string&)> notice;
};

// Archive format by the suffix of `src`: ".tar.gz"/".tgz", ".tar.zst"/".tzst" or ".zip".
// The archive must be a regular file; it is opened before anything on disk changes. When
// `dest` is the user's own link to a folder of the user's, the release goes into that folder
// (its backup beside it) and the link stays.
// Nothing reaches outside `dest`, and at the names the installer writes later (the user's
// files, its temporary files, the launcher's "pids" folder) only regular files are unpacked
// ("pids" never); other entries there are skipped and counted.
Result<void> extract_archive(const std::string& src, const std::string& dest,
                             const std::function<void(const ExtractEvent&)>& on_event,
                             const ExtractOptions& options = {});

// Puts a release tree built and verified beforehand (the update of changed files only) in
// place of the installation at `dest`, exactly as extract_archive puts an archive's: the
// previous installation set aside until the new one is in place, the user's files carried
// over, the previous installation back on a failure. `staged` must be a folder of this user's
// on the install directory's file system; it is moved, not copied.
Result<void> install_staged(const std::string& staged, const std::string& dest,
                            const std::function<void(const ExtractEvent&)>& on_event,
                            const ExtractOptions& options = {});

}  // namespace velmar::commands
