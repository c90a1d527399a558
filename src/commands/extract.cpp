#include "commands/extract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>

#include "commands/extract_backup.hpp"
#include "commands/extract_unpack.hpp"
#include "commands/settle.hpp"
#include "support/call_notes.hpp"
#include "support/fs.hpp"
#include "support/overload.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void to_json(Json& j, const ExtractEvent& event) {
  std::visit(Overload{
                 [&](const ExtractProgress& e) {
                   j = Json{{"type", "progress"}, {"entries_done", e.entries_done}};
                 },
                 [&](const ExtractDone&) {
                   j = Json{{"type", "done"}};
                 },
                 [&](const ExtractError& e) {
                   j = Json{{"type", "error"}, {"message", e.message}};
                 },
             },
             event);
}

namespace {

constexpr const char* kStopped = "Extraction stopped: the installer is closing";

std::optional<unpack::Format> format_of(std::string_view src) {
  if (src.ends_with(".tar.gz") || src.ends_with(".tgz")) return unpack::Format::tar_gz;
  if (src.ends_with(".tar.zst") || src.ends_with(".tzst")) return unpack::Format::tar_zst;
  if (src.ends_with(".zip")) return unpack::Format::zip;
  return std::nullopt;
}

// The archive, opened without blocking (a FIFO would wait for a writer forever) and only
// when it is a regular file. Fails with the system's text.
Result<fsx::Fd> open_archive(const std::string& src) {
  fsx::Fd fd(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(fsx::error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(fsx::error_text(errno));
  return fd;
}

void tell(const ExtractOptions& o, const std::string& notice) {
  if (o.notice) {
    o.notice(notice);
  } else {
    std::fprintf(stderr, "[installer] %s\n", notice.c_str());
  }
}

// Asks a running launcher to end and waits for it, as every road that moves the installation
// does; a stale pid file's process gets no signal.
void stop_launcher(const ExtractOptions& o) {
  backup::stop_launcher({.env = o.env,
                         .wait = o.limits.stop_wait,
                         .poll = o.limits.stop_poll,
                         .stop = o.stop,
                         .terminate = o.terminate});
}

// Why the previous installation stayed in the backup, where the next extraction salvages the
// user's files from it.
std::string not_put_back(const fs::path& backup, const std::string& why) {
  return "the previous installation could not be put back (it is kept in " + backup.string() +
         "): " + why;
}

// After a failed extraction: the partial tree goes and the previous installation, if there
// was one, comes back. Not cut short by a stop: the shutdown that stopped the extraction
// waits for exactly this. A previous installation that cannot be put back is reported.
Result<void> put_back(const fs::path& install, const fs::path& backup, bool moved) {
  auto removed = fsx::remove_tree(install);
  if (!moved) return {};  // nothing to put back; a partial tree left over is replaced next time
  if (!removed) return fail(not_put_back(backup, removed.error()));
  if (::rename(backup.c_str(), install.c_str()) != 0)
    return fail(not_put_back(backup, fsx::error_text(errno)));
  return {};
}

// The marker of the whole new tree at `install`: the version being installed when it is
// known, else a copy of the previous installation's marker (`previous`), as the carrying over
// of the user's files used to bring it. Nothing when there is neither.
Result<void> record_marker(const fs::path& install, const std::optional<std::string>& version,
                           const std::optional<backup::OldMarker>& previous,
                           std::int64_t now_secs) {
  if (version) return backup::write_marker(install, *version, now_secs);
  if (previous) return fsx::replace_file(install / ".installed", previous->bytes, 0644);
  return {};
}

// How filling the install directory went: the failure text, if any, and whether the install
// directory was made (so that a partial tree is there to remove).
struct Filled {
  std::optional<std::string> failure;
  bool made = true;
};

// How extraction and the install of a staged tree tell their caller what they do: events to
// the page or terminal, steps to the crash tests.
struct Reports {
  const std::function<void(const ExtractEvent&)>& on_event;
  const ExtractOptions& o;
  void send(const ExtractEvent& e) const {
    if (on_event) on_event(e);
  }
  void step(ExtractStep s) const {
    if (o.on_step) o.on_step(s);
  }
  // A failure told both ways: as the last event and as the result.
  Result<void> refuse(std::string message) const {
    send(ExtractError{message});
    return fail(std::move(message));
  }
};

// The previous installation set aside, the new one put in by `fill`, the user's files carried
// over; on a failure the previous installation comes back. Shared by the archive and a tree
// built beforehand, so both have the same crash safety.
Result<void> replace_install(const std::string& dest,
                             const std::function<Filled(const fs::path& install)>& fill,
                             const std::function<std::uint64_t()>& entries_done, const Reports& r) {
  const ExtractOptions& o = r.o;
  const fs::path install = backup::resolve_install(dest);
  const fs::path backup = backup::backup_of(install);
  const std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  const backup::Room room{.floor = o.limits.disk_floor, .free_space = o.limits.free_space};
  // Whatever a killed run left half-done is finished or undone first.
  auto settled =
      settle::half_done(install, {.now_secs = now_secs,
                                  .room = room,
                                  .after_each = [&] { r.step(ExtractStep::salvaged_user_file); },
                                  .stop = o.stop});
  if (!settled)
    return fail(o.stop.stop_requested() ? kStopped
                                        : "Failed to remove stale backup: " + settled.error());
  for (const auto& notice : *settled) tell(o, notice);
  (void)fsx::remove_tree(backup::replaced_of(install), o.stop);  // what a rollback replaced

  std::error_code ec;
  bool moved = false;
  if (fs::exists(install, ec)) {
    stop_launcher(o);
    if (o.stop.stop_requested()) return fail(kStopped);
    r.step(ExtractStep::before_move);
    fs::rename(install, backup, ec);
    if (ec) return fail("Failed to backup existing install: " + fsx::error_text(ec));
    moved = true;
    r.step(ExtractStep::moved_aside);
  }
  const Filled filled = fill(install);
  if (filled.failure) {
    std::string failure = *filled.failure;
    if (!filled.made) {
      if (moved && ::rename(backup.c_str(), install.c_str()) != 0)
        failure += "; " + not_put_back(backup, fsx::error_text(errno));
      return fail(std::move(failure));
    }
    if (auto restored = put_back(install, backup, moved); !restored) {
      failure += "; " + restored.error();
    }
    return r.refuse(std::move(failure));
  }

  // The new tree is whole: its marker is written now, before any user file moves and before
  // a stop is honoured, so that no marker ever names another tree and a kill from here on
  // finishes the update rather than undoing it (settle::half_done). The previous marker
  // becomes the kept version's record.
  const auto marker = moved ? backup::old_marker(backup) : std::nullopt;
  if (auto marked = record_marker(install, o.version, marker, now_secs); !marked) {
    std::string failure = "Failed to record the installed version: " + marked.error();
    if (auto restored = put_back(install, backup, moved); !restored)
      failure += "; " + restored.error();
    return r.refuse(std::move(failure));
  }
  r.step(ExtractStep::marker_written);
  r.send(ExtractProgress{entries_done()});
  r.send(ExtractDone{});
  if (moved) {
    const bool all_carried =
        backup::carry_over(backup, install, [&] { r.step(ExtractStep::carried_over); });
    backup::carry_logs(backup, install);
    r.step(ExtractStep::before_backup_removal);
    // A user file that could not be carried over stays in the backup, where the next
    // extraction salvages it, rather than being deleted or kept with the old installation. A
    // removal cut short by a shutdown is likewise finished by the next extraction.
    if (all_carried) (void)backup::keep_or_remove(backup, install, marker, room, o.stop, o.version);
  }
  return {};
}

}  // namespace

Result<void> extract_archive(const std::string& src, const std::string& dest,
                             const std::function<void(const ExtractEvent&)>& on_event,
                             const ExtractOptions& o) {
  const Reports r{on_event, o};

  const auto format = format_of(src);
  if (!format)
    return r.refuse("Unknown archive format for: " + src + ". Expected .tar.gz, .tar.zst, or .zip");

  // Before anything is moved: an archive that cannot be read must not cost the installation.
  auto archive = open_archive(src);
  if (!archive) return r.refuse("Cannot open archive " + src + ": " + archive.error());

  std::uint64_t entries = 0;
  bool reported = false;
  Clock::time_point last_report;
  auto entry_done = [&] {
    ++entries;
    r.step(ExtractStep::entry_done);
    const auto now = Clock::now();
    if (reported && now - last_report < o.limits.progress_interval) return;
    r.send(ExtractProgress{entries});
    last_report = now;
    reported = true;
  };
  const unpack::Hooks hooks{
      .entry_done = entry_done,
      .dir_done = [&] { r.step(ExtractStep::dir_mode_applied); },
      .stop = o.stop,
      .free_space = o.limits.free_space,
      .disk_floor = o.limits.disk_floor,
      .max_dir_bytes = o.limits.max_directory_bytes,
      .max_name_bytes = o.limits.max_name_bytes,
  };
  return replace_install(
      dest,
      [&](const fs::path& install) -> Filled {
        std::error_code ec;
        fs::create_directories(install, ec);
        if (ec) return {"Failed to create install dir: " + fsx::error_text(ec), false};
        auto unpacked = unpack::unpack(archive->get(), *format, install, hooks);
        archive->reset();
        if (unpacked) return {};
        switch (unpacked.error().abort) {
          case unpack::Abort::none:
            return {unpacked.error().text, true};
          case unpack::Abort::stopped:
            return {kStopped, true};
          case unpack::Abort::no_space:
            return {"Not enough disk space in " + install.string() + " to unpack the release",
                    true};
        }
        return {unpacked.error().text, true};
      },
      [&] { return entries; }, r);
}

Result<void> install_staged(const std::string& staged, const std::string& dest,
                            const std::function<void(const ExtractEvent&)>& on_event,
                            const ExtractOptions& o) {
  const Reports r{on_event, o};
  // Only a folder of this user's, never a link: it is about to become the installation.
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return r.refuse("Cannot open staged release " + staged + ": not a folder of this user's");
  return replace_install(
      dest,
      [&](const fs::path& install) -> Filled {
        if (::rename(staged.c_str(), install.c_str()) != 0) {
          std::string why =
              "Failed to move the staged release into place: " + fsx::error_text(errno);
          // A tree that cannot be renamed into place (another file system) never will be;
          // the next update builds its own.
          if (auto removed = fsx::remove_tree(staged); removed)
            call_notes::add("The staged release " + staged + " was removed");
          return {std::move(why), false};
        }
        return {};
      },
      [] { return std::uint64_t{0}; }, r);
}

}  // namespace velmar::commands
