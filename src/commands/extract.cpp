#include "commands/extract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>

#include "commands/extract_backup.hpp"
#include "commands/extract_unpack.hpp"
#include "support/fs.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void to_json(Json& j, const ExtractEvent& e) {
  switch (e.type) {
    case ExtractEvent::Type::progress:
      j = Json{{"type", "progress"}, {"entries_done", e.entries_done}};
      break;
    case ExtractEvent::Type::done:
      j = Json{{"type", "done"}};
      break;
    case ExtractEvent::Type::error:
      j = Json{{"type", "error"}, {"message", e.message}};
      break;
  }
}

namespace {

std::optional<unpack::Format> format_of(std::string_view src) {
  if (src.ends_with(".tar.gz") || src.ends_with(".tgz")) return unpack::Format::tar_gz;
  if (src.ends_with(".tar.zst") || src.ends_with(".tzst")) return unpack::Format::tar_zst;
  if (src.ends_with(".zip")) return unpack::Format::zip;
  return std::nullopt;
}

// The install directory without trailing separators, so that its backup is its sibling.
fs::path install_path(const std::string& dest) {
  fs::path d(dest);
  while (d.has_relative_path() && d.filename().empty()) d = d.parent_path();
  return d;
}

fs::path backup_path(fs::path install) {
  return install.replace_extension("bak");
}

// Asks a running launcher to end and gives it time to remove its pid file, so that its
// files are not moved from under it.
void stop_launcher(const ExtractOptions& o) {
  auto home = paths::home_dir(o.home);
  if (!home) return;
  const fs::path pid_file = launcher::pid_file(paths::product_home(*home));
  auto text = fsx::read_file(pid_file);
  if (!text) return;
  auto pid = launcher::parse_launcher_pid(*text);
  if (!pid) return;
  if (o.terminate)
    o.terminate(*pid);
  else
    ::kill(*pid, SIGTERM);

  const auto deadline = Clock::now() + o.limits.stop_wait;
  std::mutex mutex;
  std::condition_variable_any wake;  // only the installer shutting down wakes it early
  for (;;) {
    std::error_code ec;
    if (!fs::exists(pid_file, ec)) return;
    const auto now = Clock::now();
    if (now >= deadline || o.stop.stop_requested()) return;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, o.stop, std::min<Clock::duration>(o.limits.stop_poll, deadline - now),
                  [] { return false; });
  }
}

}  // namespace

Result<void> extract_archive(const std::string& src, const std::string& dest,
                             const std::function<void(const ExtractEvent&)>& on_event,
                             const ExtractOptions& o) {
  auto send = [&](ExtractEvent e) {
    if (on_event) on_event(e);
  };
  auto step = [&](ExtractStep s) {
    if (o.on_step) o.on_step(s);
  };

  const auto format = format_of(src);
  if (!format) {
    std::string message =
        "Unknown archive format for: " + src + ". Expected .tar.gz, .tar.zst, or .zip";
    send({ExtractEvent::Type::error, 0, message});
    return fail(std::move(message));
  }

  const fs::path install = install_path(dest);
  const fs::path backup = backup_path(install);
  if (auto settled =
          backup::settle_stale(install, backup, [&] { step(ExtractStep::salvaged_user_file); });
      !settled)
    return fail("Failed to remove stale backup: " + settled.error());

  std::error_code ec;
  bool moved = false;
  if (fs::exists(install, ec)) {
    stop_launcher(o);
    step(ExtractStep::before_move);
    fs::rename(install, backup, ec);
    if (ec) return fail("Failed to backup existing install: " + fsx::error_text(ec));
    moved = true;
    step(ExtractStep::moved_aside);
  }
  fs::create_directories(install, ec);
  if (ec) {
    std::error_code ignored;
    if (moved) fs::rename(backup, install, ignored);
    return fail("Failed to create install dir: " + fsx::error_text(ec));
  }

  std::uint64_t entries = 0;
  bool reported = false;
  Clock::time_point last_report;
  auto entry_done = [&] {
    ++entries;
    step(ExtractStep::entry_done);
    const auto now = Clock::now();
    if (reported && now - last_report < o.limits.progress_interval) return;
    send({ExtractEvent::Type::progress, entries, {}});
    last_report = now;
    reported = true;
  };

  Result<void> unpacked;
  if (int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    unpacked = fail("Cannot open archive " + src + ": " + fsx::error_text(errno));
  } else {
    unpacked = unpack::unpack(fd, *format, install, {entry_done, o.stop});
    ::close(fd);
  }
  if (!unpacked) {
    send({ExtractEvent::Type::error, 0, unpacked.error()});
    std::error_code ignored;
    fs::remove_all(install, ignored);
    if (moved) fs::rename(backup, install, ignored);
    return unpacked;
  }

  send({ExtractEvent::Type::progress, entries, {}});
  send({ExtractEvent::Type::done, 0, {}});
  if (moved) {
    const bool all_carried =
        backup::carry_over(backup, install, [&] { step(ExtractStep::carried_over); });
    step(ExtractStep::before_backup_removal);
    // A user file that could not be carried over stays in the backup, where the next
    // extraction salvages it, rather than being deleted with the old installation.
    std::error_code ignored;
    if (all_carried) fs::remove_all(backup, ignored);
  }
  return {};
}

}  // namespace velmar::commands
