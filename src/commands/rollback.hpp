#pragma once
// Going back to the version an update replaced: what is kept to go back to, and the rollback
// itself (the swap by rename, the user's current files carried into the kept version, the
// marker). Starting the launcher afterwards is the caller's, as after an install.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "support/json.hpp"
#include "support/launcher_contract.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct RollbackState {
  std::optional<std::string> previous;          // the kept version's record; null: none kept
  std::optional<std::string> rolled_back_from;  // the version this installation went back from
  // Why what lies where the kept version belongs is none to go back to (previous is null).
  std::optional<std::string> refused;
};
void to_json(Json& j, const RollbackState& s);

struct RollbackDone {
  std::string from;  // the version that was installed ("" when it had no marker)
  std::string to;    // the kept version now installed
};
void to_json(Json& j, const RollbackDone& d);

// Points of a rollback at which a test may end the process.
enum class RollbackStep {
  journal_written,
  moved_aside,     // the installation now lives only in the backup
  swapped,         // the kept version is at the install directory
  carried_over,    // one user file moved into it
  marker_written,  // in place: the previous version with the user's files and its marker
  before_removal,  // the replaced version is about to be removed
};

struct RollbackOptions {
  paths::Env env = paths::system_env();
  std::stop_token stop;
  std::chrono::milliseconds stop_wait = launcher::kStopWait;
  std::chrono::milliseconds stop_poll = launcher::kStopPoll;
  // Sends SIGTERM; tests observe it instead of signalling real processes.
  std::function<void(pid_t)> terminate;
  std::function<void(RollbackStep)> on_step;
  std::optional<std::int64_t> now_secs;  // dates the marker; tests pin it
};

// What there is to go back to; reads only (settle_installation first finishes or undoes what a
// kill cut short). A kept folder that cannot be read is reported as none kept, with why it is
// refused.
Result<RollbackState> read_rollback(const RollbackOptions& options = {});

// Goes back to the kept version: refused, with nothing changed, when none is kept, when it is
// not the `version` the user was offered (when given), or when it is incomplete or holds a
// link out of itself. Otherwise a running launcher is stopped, the installation moves aside
// and the kept version takes its place (renames, no copy), the user's current .env,
// velmar.yml and its backups move into it, and the marker names it. The replaced version is
// set aside in "<install>.replaced" for remove_replaced_version, so that its removal never
// holds back the start of the version put back; nothing is kept afterwards. A kill at any point is
// finished or undone by the next settle_installation, rollback or extraction. Errors: "Could not go
// back to the previous version: {}".
Result<RollbackDone> rollback(const std::optional<std::string>& version,
                              const RollbackOptions& options = {});

// Removes what the last rollback replaced (also done by the next rollback or extraction).
// Nothing there is success.
Result<void> remove_replaced_version(const RollbackOptions& options = {});

}  // namespace velmar::commands
