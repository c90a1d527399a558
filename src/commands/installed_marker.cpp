#include "commands/installed_marker.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "support/format.hpp"
#include "support/fs.hpp"
#include "support/install_lock.hpp"
#include "support/launcher_contract.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

void to_json(Json& j, const InstalledMarker& m) {
  j = Json{{"version", m.version}, {"installed_at", m.installed_at}};
}

namespace {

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

Result<std::optional<InstalledMarker>> read_installed(const InstalledOptions& o) {
  auto path = paths::product_file(".installed", o.env);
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
    // A malformed marker is discarded so the installation is treated as fresh; only by a
    // holder of the installer lock, whose removal cannot take the marker another installer
    // has just written.
    if (install_lock::claimed()) {
      std::error_code ec;
      fs::remove(*path, ec);
    }
    return std::optional<InstalledMarker>{};
  }
  return std::optional<InstalledMarker>{std::move(marker)};
}

Result<bool> launcher_installed(const InstalledOptions& o) {
  auto top = paths::product_file(launcher::kExecutable, o.env);
  if (!top) return fail(top.error());
  const fs::path bundled =
      top->parent_path() / "Velmar Studio.app" / "Contents" / "MacOS" / launcher::kExecutable;
  // Looked up as launch_studio looks for it.
  for (const fs::path& p : {bundled, *top}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

Result<void> write_installed(const std::string& version, const InstalledOptions& o) {
  auto path = paths::product_file(".installed", o.env);
  if (!path) return fail(path.error());
  auto tmp = paths::product_file(".installed.tmp", o.env);
  if (!tmp) return fail(tmp.error());

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("Failed to create .velmar/local dir: " + fsx::error_text(ec));

  std::int64_t secs = o.now_secs.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  Json j = InstalledMarker{version, format::utc_timestamp(secs)};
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
