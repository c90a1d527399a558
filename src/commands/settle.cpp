#include "commands/settle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "commands/kept_version.hpp"
#include "support/call_notes.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/user_files.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

namespace settle {

namespace {

using Notes = std::vector<std::string>;

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The version the marker in the folder `dir` records; none without a usable one.
std::optional<std::string> marker_in(const fs::path& dir) {
  auto m = backup::old_marker(dir);
  return m ? std::optional(m->version) : std::nullopt;
}

std::uint64_t seconds(const How& how) {
  return how.now_secs < 0 ? 0 : static_cast<std::uint64_t>(how.now_secs);
}

// ---- a rollback cut short ----

bool plain_version(const std::string& v) {
  return utf8::valid(v) && text::escape_controls(v) == v;
}

// The record as rollback() writes it; none for anything else.
std::optional<backup::Journal> read_journal(const fs::path& path) {
  auto text = fsx::read_regular_file(path, 64 * 1024);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto from = doc->find("from"), to = doc->find("to");
  if (from == doc->end() || !from->is_string() || to == doc->end() || !to->is_string())
    return std::nullopt;
  backup::Journal j{from->get<std::string>(), to->get<std::string>()};
  if (j.to.empty() || !plain_version(j.to) || !plain_version(j.from)) return std::nullopt;
  return j;
}

// Whether the marker of `dir` is the one `version` stands for ("" stands for none).
bool marks(const fs::path& dir, const std::string& version) {
  const auto there = marker_in(dir);
  return version.empty() ? !there : there == version;
}

// Killed after the kept version took the installation's place: the kept record is the
// installation's marker, and the installation it replaced (still the backup, or already set
// aside for removal) is the one the record goes back from.
bool swapped(const fs::path& install, const backup::Journal& j) {
  if (present(kept::kept_dir(install)) || marker_in(install) != j.to) return false;
  const fs::path backup = backup::backup_of(install), replaced = backup::replaced_of(install);
  const fs::path& from = is_folder(backup) ? backup : replaced;
  return is_folder(from) && marks(from, j.from);
}

// Killed before the first rename: the installation and the kept version are where they were.
bool untouched(const fs::path& install, const backup::Journal& j) {
  const auto kept = kept::recorded_version(kept::kept_dir(install));
  return kept && *kept == j.to && is_folder(install) && marks(install, j.from);
}

// A record that cannot be the installer's goes out of the way under a free name, whatever it
// is (a folder, a link, a FIFO): it is never read, followed or allowed to block anything.
std::string set_aside(const fs::path& record, const How& how) {
  const std::string what =
      "The rollback record " + record.string() + " is not one the installer wrote";
  auto to = fsx::rename_to_free_name(record, record.string() + ".", seconds(how));
  if (!to) return what + ", and it could not be set aside: " + to.error();
  return what + ": it was set aside as " + to->string();
}

Result<std::optional<std::string>> finish_or_undo_rollback(const fs::path& install,
                                                           const backup::Journal& j,
                                                           const How& how) {
  const fs::path backup = backup::backup_of(install);
  if (!present(install) && is_folder(backup)) {
    // Killed between its two renames: the installation it moved aside comes back.
    if (::rename(backup.c_str(), install.c_str()) != 0) return fail(fsx::error_text(errno));
    const auto back = marker_in(install);
    return "An interrupted rollback was undone: " + back.value_or("the installation") +
           " stays installed";
  }
  if (swapped(install, j)) {
    // The kept version is in place: the user's files come over, the replaced one goes.
    if (is_folder(backup)) {
      backup::carry_logs(backup, install);
      auto salvaged = backup::settle_stale(install, backup, how.after_each, how.stop);
      if (!salvaged) return fail(salvaged.error());
      for (auto& n : *salvaged) call_notes::add(std::move(n));
    }
    if (!j.from.empty()) (void)backup::write_rolled_back_note(install, j.from);
    return "An interrupted rollback to " + j.to + " was finished";
  }
  if (untouched(install, j))
    return "An interrupted rollback was undone: " + (j.from.empty() ? "the installation" : j.from) +
           " stays installed";
  return std::optional<std::string>{};
}

Result<Notes> rollback_left(const fs::path& install, const How& how) {
  const fs::path journal = backup::journal_of(install);
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) return Notes{};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return Notes{set_aside(journal, how)};
  const auto j = read_journal(journal);
  std::optional<std::string> told;
  if (j) {
    auto settled = finish_or_undo_rollback(install, *j, how);
    if (!settled) return fail(settled.error());
    told = std::move(*settled);
  }
  if (!told)
    told = "The rollback record " + journal.string() +
           " matches nothing on disk: it was removed and nothing else was changed";
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
    *told += " (the record itself could not be removed: " + fsx::error_text(errno) + ")";
  return Notes{std::move(*told)};
}

// ---- an update cut short ----

// Gives the previous installation the user's files as they stand in the tree cut short:
// first joined there as after any kill (what was written into the install directory since
// is the newer), then moved back over the previous installation's copies. The marker never
// moves: the tree cut short must never hold one, so that a kill during this is undone again.
Result<void> return_user_files(const fs::path& tree, const fs::path& backup, const How& how) {
  if (auto joined = backup::salvage_user_files(tree, backup, how.after_each, user_files::kMarker);
      !joined)
    return joined;
  std::error_code ec;
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!user_files::is_user_file(name) || name == user_files::kMarker) continue;
    if (::rename(it->path().c_str(), (backup / name).c_str()) != 0)
      return fail(it->path().string() + ": " + fsx::error_text(errno));
  }
  if (ec) return fail(tree.string() + ": " + fsx::error_text(ec));
  return {};
}

// Out of the way under a free name beside the backup, whole: what cannot be removed never
// blocks an update.
Result<std::string> put_aside(const fs::path& tree, const fs::path& backup, const How& how,
                              const std::string& why) {
  auto aside = fsx::rename_to_free_name(tree, backup.string() + ".", seconds(how));
  if (!aside) return fail(why + "; it could not be set aside either: " + aside.error());
  return "The unfinished " + tree.string() + " " + why + "; it was kept as " + aside->string();
}

Result<Notes> update_left(const fs::path& install, const How& how) {
  const fs::path backup = backup::backup_of(install);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return Notes{};
    return fail(fsx::error_text(errno));
  }
  const auto before = marker_in(backup);
  if (!S_ISDIR(st.st_mode) || !is_folder(install)) {
    const bool restores = S_ISDIR(st.st_mode);
    auto settled = backup::settle_stale(install, backup, how.after_each, how.stop);
    if (!settled) return fail(settled.error());
    if (restores && settled->empty())
      settled->push_back("An interrupted update was undone: " +
                         before.value_or("the previous installation") + " stays installed");
    return settled;
  }
  if (const auto now = marker_in(install)) {
    // The new tree was whole: the rest of the update is done as the extraction would have.
    const auto old = backup::old_marker(backup);
    const bool all_carried = backup::carry_over(backup, install, how.after_each);
    backup::carry_logs(backup, install);
    if (all_carried) {
      (void)backup::keep_or_remove(backup, install, old, how.room, how.stop, *now);
      return Notes{"An interrupted update to " + *now + " was finished"};
    }
    auto settled = backup::settle_stale(install, backup, how.after_each, how.stop);
    if (!settled) return fail(settled.error());
    settled->insert(settled->begin(), "An interrupted update to " + *now + " was finished");
    return settled;
  }
  // The new tree was cut short: the previous installation comes back whole.
  if (auto returned = return_user_files(install, backup, how); !returned) {
    if (how.stop.stop_requested()) return fail(returned.error());
    // The two cannot be joined (a file past the read limit): as after any kill, the install
    // directory's files stay in use and what is left of the previous installation goes aside
    // whole, never deleted.
    return backup::settle_stale(install, backup, how.after_each, how.stop);
  }
  Notes notes;
  if (auto removed = fsx::remove_tree(install, how.stop); !removed) {
    if (how.stop.stop_requested()) return fail(removed.error());
    auto aside = put_aside(install, backup, how, "could not be removed (" + removed.error() + ")");
    if (!aside) return fail(aside.error());
    notes.push_back(std::move(*aside));
  }
  if (::rename(backup.c_str(), install.c_str()) != 0) return fail(fsx::error_text(errno));
  notes.insert(notes.begin(),
               "An interrupted update was undone: " + before.value_or("the previous installation") +
                   " stays installed");
  return notes;
}

}  // namespace

bool pending(const fs::path& install) {
  return present(backup::journal_of(install)) || present(backup::backup_of(install));
}

Result<Notes> half_done(const fs::path& install, const How& how) {
  auto notes = rollback_left(install, how);
  if (!notes) return notes;
  auto updated = update_left(install, how);
  if (!updated) return fail(updated.error());
  for (auto& n : *updated) notes->push_back(std::move(n));
  return notes;
}

}  // namespace settle

Result<std::vector<std::string>> settle_installation(const SettleOptions& o) {
  auto dir = paths::install_dir(o.env);
  if (!dir) return fail(dir.error());
  const settle::How how{
      .now_secs = o.now_secs.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()),
      .after_each = [] {},
      .stop = o.stop,
  };
  auto notes = settle::half_done(backup::resolve_install(*dir), how);
  if (!notes) return fail("Could not finish or undo an interrupted update: " + notes.error());
  for (const auto& n : *notes) call_notes::add(n);
  return notes;
}

}  // namespace velmar::commands
