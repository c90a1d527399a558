/*
 * Reports which kept version can be gone back to, and swaps it with the installation by renaming
 * directories. A rollback settles interrupted work, checks the kept tree, writes a journal, stops
 * the launcher, then makes two renames and carries the user's files across. The journal stays on
 * disk until the replaced version has been set aside or the attempt is abandoned with the
 * installation in place. Removing the replaced version is a separate call.
 */
#include "commands/rollback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "commands/extract_backup.hpp"
#include "commands/kept_version.hpp"
#include "commands/settle.hpp"
#include "support/call_notes.hpp"
#include "support/fs.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

void to_json(Json& j, const RollbackState& s) {
  // Absent values are written as null, so the three keys are present in every state.
  j = Json{{"previous", s.previous ? Json(*s.previous) : Json(nullptr)},
           {"rolled_back_from", s.rolled_back_from ? Json(*s.rolled_back_from) : Json(nullptr)},
           {"refused", s.refused ? Json(*s.refused) : Json(nullptr)}};
}

void to_json(Json& j, const RollbackDone& d) {
  j = Json{{"from", d.from}, {"to", d.to}};
}

namespace {

constexpr const char* kFailed = "Could not go back to the previous version: ";

std::int64_t now(const RollbackOptions& o) {
  if (o.now_secs) return *o.now_secs;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The kept, backup, replaced and journal paths are all derived from this resolved directory, so
// each public function must start here to agree on them.
Result<fs::path> install_of(const RollbackOptions& o) {
  auto dir = paths::install_dir(o.env);
  if (!dir) return fail(dir.error());
  return backup::resolve_install(*dir);
}

// A note that is unreadable, malformed or has an empty "from" counts as no note, so it cannot make
// reading the state fail.
std::optional<std::string> rolled_back_from(const fs::path& install) {
  auto text = fsx::read_regular_file(install / kept::kRolledBackNote, 64 * 1024);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto from = doc->find("from");
  if (from == doc->end() || !from->is_string() || from->get<std::string>().empty())
    return std::nullopt;
  return from->get<std::string>();
}

// Unlike a plain failure, a refusal is also added to the call notes, there without the prefix.
Result<RollbackDone> refuse(const std::string& why) {
  call_notes::add("Rollback refused: " + why);
  return fail(kFailed + why);
}

}  // namespace

Result<RollbackState> read_rollback(const RollbackOptions& o) {
  auto install = install_of(o);
  if (!install) return fail(install.error());
  RollbackState state;
  // A bad kept folder is reported inside the state, not as a failed call. When nothing is kept,
  // both fields stay empty.
  if (auto kept = kept::recorded_version(kept::kept_dir(*install)); kept)
    state.previous = *kept;
  else
    state.refused = kept.error();
  state.rolled_back_from = rolled_back_from(*install);
  return state;
}

Result<RollbackDone> rollback(const std::optional<std::string>& version, const RollbackOptions& o) {
  auto step = [&](RollbackStep s) {
    if (o.on_step) o.on_step(s);
  };
  auto resolved = install_of(o);
  if (!resolved) return fail(kFailed + resolved.error());
  const fs::path install = *resolved, backup = backup::backup_of(install),
                 kept_dir = kept::kept_dir(install), journal = backup::journal_of(install);

  // Whatever a kill left first: a half-done rollback or update, whose user files must be
  // whole in the installation before it moves.
  auto settled =
      settle::half_done(install, {.now_secs = now(o), .after_each = [] {}, .stop = o.stop});
  if (!settled) return fail(kFailed + settled.error());
  for (auto& n : *settled) call_notes::add(std::move(n));
  // The name must be free for the last rename below, since a directory cannot be renamed over one
  // that has contents.
  if (auto removed = fsx::remove_tree(backup::replaced_of(install), o.stop); !removed)
    return fail(kFailed + removed.error());
  auto to = kept::check(kept_dir, install, version);
  if (!to) return refuse(to.error());
  struct stat st {};
  if (::lstat(install.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse("no installation at " + install.string());
  const auto current = backup::old_marker(install);
  // Without an old marker `from` is empty: no rolled-back note is written later, and the call note
  // says "an unknown version".
  RollbackDone done{current ? current->version : "", *to};
  if (auto stripped = backup::strip_kept_tree(kept_dir); !stripped)
    return fail(kFailed + stripped.error());

  // Written before the first rename, so that a kill between the renames leaves a record of both
  // versions.
  if (auto w = backup::write_journal(journal, {done.from, done.to}); !w)
    return fail(kFailed + w.error());
  step(RollbackStep::journal_written);
  // Only for exits where the installation is at its own path, because it deletes the journal.
  auto abandon = [&](const std::string& why) -> Result<RollbackDone> {
    (void)::unlink(journal.c_str());
    return fail(kFailed + why);
  };
  backup::stop_launcher({.env = o.env,
                         .wait = o.stop_wait,
                         .poll = o.stop_poll,
                         .stop = o.stop,
                         .terminate = o.terminate});
  // The last look at the stop request: once the renames begin, the swap runs to its end.
  if (o.stop.stop_requested()) return abandon("the installer is closing");

  if (::rename(install.c_str(), backup.c_str()) != 0) return abandon(fsx::error_text(errno));
  step(RollbackStep::moved_aside);
  if (::rename(kept_dir.c_str(), install.c_str()) != 0) {
    // Saved first, because the rename back may overwrite errno. If that one fails too, the journal
    // is left in place, as the installation still lies in the backup.
    const std::string why = fsx::error_text(errno);
    if (::rename(backup.c_str(), install.c_str()) != 0) return fail(kFailed + why);
    return abandon(why);
  }
  step(RollbackStep::swapped);
  const bool all_carried =
      backup::carry_over(backup, install, [&] { step(RollbackStep::carried_over); });
  backup::carry_logs(backup, install);
  // The kept version is already in place, so a marker failure becomes a note, not an error. The
  // date recorded is that of the rollback.
  if (auto w = backup::write_marker(install, done.to, now(o)); !w)
    call_notes::add("The marker could not be written: " + w.error());
  if (!done.from.empty()) (void)backup::write_rolled_back_note(install, done.from);
  step(RollbackStep::marker_written);
  // If either the carrying over or the final rename fails, the journal stays beside the backup,
  // and the rollback still returns success.
  step(RollbackStep::before_removal);
  // A user file that could not be moved stays in the backup, which the next run salvages.
  // Otherwise the replaced version goes aside by a rename, to be removed once the kept one
  // has started; the rollback is then done.
  if (all_carried && ::rename(backup.c_str(), backup::replaced_of(install).c_str()) == 0)
    (void)::unlink(journal.c_str());
  call_notes::add("Rolled back from " + (done.from.empty() ? "an unknown version" : done.from) +
                  " to " + done.to);
  return done;
}

// A tree left here because this was not called or failed is removed at the start of the next
// rollback.
Result<void> remove_replaced_version(const RollbackOptions& o) {
  auto install = install_of(o);
  if (!install) return fail(install.error());
  if (auto removed = fsx::remove_tree(backup::replaced_of(*install), o.stop); !removed)
    return fail("Could not remove the replaced version: " + removed.error());
  return {};
}

}  // namespace velmar::commands
