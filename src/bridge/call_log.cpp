#include "bridge/call_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/format.hpp"
#include "support/fs.hpp"
#include "support/notices.hpp"
#include "support/text.hpp"

namespace velmar::bridge {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxErrorBytes = 2000;

// `text` on one line, cut after `max` bytes (never inside a UTF-8 sequence).
std::string one_line(std::string_view text, size_t max) {
  bool cut = false;
  if (text.size() > max) {
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  // The same escaping as the terminal's: an error text may quote the network or the disk.
  std::string out = text::escape_controls(text);
  if (cut) out += "…";
  return out;
}

// "2025-03-01T09:15:02.123Z": the marker's timestamp with milliseconds.
std::string utc_iso8601(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  const auto secs = static_cast<std::int64_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::string text = format::utc_timestamp(secs);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", millis);
  return text.insert(text.size() - 1, frac);
}

// Opens `name` in `dir` for appending: never through a link, never a FIFO or device.
Result<fsx::Fd> open_log(int dir, const std::string& name, struct stat& st) {
  fsx::Fd fd(::openat(dir, name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return fail(fsx::error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(fsx::error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

}  // namespace

std::string format_call(const CallRecord& call) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(call.duration).count();
  std::string line = utc_iso8601(call.started) + " " + one_line(call.command, kMaxNameBytes) + " " +
                     std::to_string(ms) + " ms ";
  line += call.error == nullptr ? "ok" : "error: " + one_line(*call.error, kMaxErrorBytes);
  if (call.notes != nullptr)
    for (const auto& note : *call.notes) line += "; " + one_line(note, kMaxErrorBytes);
  return line;
}

Result<void> FileCallLog::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  // The logs folder may be the user's own link to a folder elsewhere.
  const fs::path folder = path_.parent_path();
  auto dir = fsx::open_store_dirs(folder.parent_path(), folder.filename());
  if (!dir) return fail(dir.error());
  const std::string name = path_.filename().string();

  struct stat st {};
  auto file = open_log(dir->get(), name, st);
  if (!file) return fail(file.error());
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > max_bytes_) {
    // The rename moves whatever is at the name, a link included, without following it.
    file->reset();
    if (::renameat(dir->get(), name.c_str(), dir->get(), (name + ".1").c_str()) != 0)
      return fail(fsx::error_text(errno));
    file = open_log(dir->get(), name, st);
    if (!file) return fail(file.error());
  }
  // One write per record: lines from other writers of the file (the tools' reports) stay whole.
  return fsx::write_all(file->get(), line);
}

void FileCallLog::record(const CallRecord& call) noexcept {
  try {
    (void)append(format_call(call) + "\n");
  } catch (...) {
    // Out of memory: the record is lost, the call goes on.
  }
}

std::shared_ptr<CallLog> installer_call_log(const paths::Env& env, bool signed_build) {
  auto home = paths::home_dir(env);
  if (!home) return nullptr;
  auto log = std::make_shared<FileCallLog>(paths::installer_log(paths::product_home(*home)));
  // The installer's own notices go into the same log, as lines of their own.
  notices::set_sink([weak = std::weak_ptr<FileCallLog>(log)](std::string_view text) {
    if (auto held = weak.lock())
      (void)held->append(utc_iso8601(std::chrono::system_clock::now()) +
                         " notice: " + one_line(text, kMaxErrorBytes) + "\n");
  });
  if (!signed_build)
    (void)log->append(utc_iso8601(std::chrono::system_clock::now()) + " " +
                      std::string(kUnsignedBuildNote) + "\n");
  return log;
}

}  // namespace velmar::bridge
