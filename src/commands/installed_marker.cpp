#include "commands/installed_marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "support/fs.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

void to_json(Json& j, const InstalledMarker& m) {
  j = Json{{"version", m.version}, {"installed_at", m.installed_at}};
}

namespace {

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Writes `bytes` to a new file at `tmp`. Whatever a release or a killed run left at that name
// (a link to a file elsewhere, a FIFO, a device, a hard link) is removed, never opened, and
// the file is created exclusively without following links, with the default permissions.
// Flushed, so that the rename that follows never leaves an empty marker after a crash.
Result<void> write_new_file(const fs::path& tmp, std::string_view bytes) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(fsx::error_text(errno));
  fsx::Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (fd.get() < 0) return fail(fsx::error_text(errno));
  if (auto w = fsx::write_all(fd.get(), bytes); !w) return w;
  if (::fsync(fd.get()) != 0) return fail(fsx::error_text(errno));
  if (::close(fd.release()) != 0) return fail(fsx::error_text(errno));
  return {};
}

}  // namespace

std::string format_utc_timestamp(std::int64_t s) {
  if (s < 0) s = 0;
  const std::int64_t second = s % 60, minute = (s / 60) % 60, hour = (s / 3600) % 24;
  std::int64_t days = s / 86400;
  std::int64_t year = 1970;
  for (;;) {
    std::int64_t len = is_leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  const int lengths[] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (month < 11 && days >= lengths[month]) days -= lengths[month++];
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), month + 1, static_cast<long long>(days + 1),
                static_cast<long long>(hour), static_cast<long long>(minute),
                static_cast<long long>(second));
  return buf;
}

Result<std::optional<InstalledMarker>> read_installed(const paths::Env& home) {
  auto path = paths::product_file(".installed", home);
  if (!path) return fail(path.error());
  // Only a regular file reached without a link is read, without blocking and within the size
  // bound. Anything else (missing, a link, a FIFO, a device, too large, not text) is not a
  // usable marker, and not ours to delete.
  auto text = fsx::read_regular_file(*path, kMaxMarkerBytes);
  if (!text || !paths::is_valid_utf8(*text)) return std::optional<InstalledMarker>{};

  auto parsed = json::parse_strict(*text);
  bool ok = parsed && parsed->is_object();
  InstalledMarker marker;
  if (ok) {
    auto version = parsed->find("version");
    auto at = parsed->find("installed_at");
    ok = version != parsed->end() && version->is_string() && at != parsed->end() && at->is_string();
    if (ok) marker = {version->get<std::string>(), at->get<std::string>()};
  }
  if (!ok) {
    // A malformed marker is discarded so the installation is treated as fresh.
    std::error_code ec;
    fs::remove(*path, ec);
    return std::optional<InstalledMarker>{};
  }
  return std::optional<InstalledMarker>{std::move(marker)};
}

Result<void> write_installed(const std::string& version, const paths::Env& home,
                             std::optional<std::int64_t> now_secs) {
  auto path = paths::product_file(".installed", home);
  if (!path) return fail(path.error());
  auto tmp = paths::product_file(".installed.tmp", home);
  if (!tmp) return fail(tmp.error());

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("Failed to create .velmar/local dir: " + fsx::error_text(ec));

  std::int64_t secs = now_secs.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  Json j = InstalledMarker{version, format_utc_timestamp(secs)};
  std::string bytes;
  try {
    bytes = j.dump();  // strict: a version that is not UTF-8 cannot be serialised
  } catch (const Json::exception& e) {
    return fail(std::string("Serialization error: ") + e.what());
  }
  if (auto w = write_new_file(*tmp, bytes); !w)
    return fail("Failed to write tmp marker: " + w.error());
  if (::rename(tmp->c_str(), path->c_str()) != 0)
    return fail("Failed to rename marker file: " + fsx::error_text(errno));
  return {};
}

}  // namespace velmar::commands
