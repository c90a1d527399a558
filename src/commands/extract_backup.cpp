#include "commands/extract_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "commands/kept_version.hpp"
#include "support/call_notes.hpp"
#include "support/format.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/launcher_contract.hpp"
#include "support/paths.hpp"
#include "support/user_files.hpp"

namespace velmar::commands::backup {

namespace fs = std::filesystem;

namespace {

// A user file is read only when it is a regular file reached without a link, up to this.
constexpr std::size_t kMaxUserFileBytes = 16 << 20;

enum class Kind { none, regular, other };

// What is at `p` itself, a link not followed.
Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::none;
  return S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
}

bool present_at(const fs::path& p) {
  return kind_of(p) != Kind::none;
}

bool is_env(const fs::path& p) {
  return p.filename() == ".env";
}

// The environment file holds an API key: readable by its owner only, whatever mode a
// release shipped it with.
Result<void> owner_only(const fs::path& p) {
  fsx::Fd fd{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return fail(p.string() + ": " + fsx::error_text(errno));
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return fail(p.string() + ": " + fsx::error_text(errno));
  return {};
}

// The permission bits of what is at `p` itself, or `fallback` when nothing is.
unsigned mode_of(const fs::path& p, unsigned fallback) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : fallback;
}

// Replaces `to` with `bytes` by rename; a failure names the file.
Result<void> replace(const fs::path& to, std::string_view bytes, unsigned mode) {
  if (auto w = fsx::replace_file(to, bytes, mode); !w) return fail(to.string() + ": " + w.error());
  return {};
}

// Makes `to` free for a user file when something else is there: a directory, a link or a
// special file left by a killed run is no user file, and is removed (a link, never what it
// points to).
Result<void> clear_non_file(const fs::path& to) {
  if (kind_of(to) != Kind::other) return {};
  return fsx::remove_tree(to);
}

// Moves the regular file `from` to the free name `to`; where renaming is refused, copies it
// whole instead.
Result<void> move_in(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    auto bytes = fsx::read_regular_file(from, kMaxUserFileBytes);
    if (!bytes) return fail(from.string() + ": " + bytes.error());
    if (auto w = replace(to, *bytes, is_env(to) ? 0600 : mode_of(from, 0600)); !w) return w;
  }
  return is_env(to) ? owner_only(to) : Result<void>{};
}

// The user files at the top of `dir` that are regular files; anything else at those names
// (a link, a folder) is no user file and goes with the directory.
Result<std::vector<std::string>> user_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (user_files::is_user_file(name) && kind_of(it->path()) == Kind::regular)
      names.push_back(std::move(name));
  }
  if (ec) return fail(dir.string() + ": " + fsx::error_text(ec));
  // The named files first, then the configuration backups.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) {
    return !n.starts_with(user_files::kConfigBackupPrefix);
  });
  return names;
}

std::uint64_t now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// An older copy of the configuration that cannot join the newer one is kept as a backup of
// it, the form the user already knows from a malformed file, under the first free number
// from `first` on.
Result<void> keep_config_aside(const fs::path& from, const fs::path& install, std::uint64_t first) {
  const std::string stem = (install / user_files::kConfigBackupPrefix).string();
  if (auto moved = fsx::rename_to_free_name(from, stem, first); !moved)
    return fail(from.string() + ": " + moved.error());
  return {};
}

// Where to start counting for another copy of the configuration backup `name`: after its own
// number, or at the current time for a name that has none.
std::uint64_t next_number(std::string_view name) {
  const std::string_view digits = name.substr(user_files::kConfigBackupPrefix.size());
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || n == UINT64_MAX)
    return now_secs();
  return n + 1;
}

Result<void> salvage(const std::string& name, const fs::path& backup, const fs::path& install) {
  const fs::path from = backup / name, to = install / name;
  if (auto cleared = clear_non_file(to); !cleared) return cleared;
  if (kind_of(to) == Kind::none) return move_in(from, to);
  if (name.starts_with(user_files::kConfigBackupPrefix)) {
    // Two backups of one name: the install directory's keeps it, a different older one
    // takes the next free number.
    auto newer = fsx::read_regular_file(to, kMaxUserFileBytes);
    auto older = fsx::read_regular_file(from, kMaxUserFileBytes);
    if (newer && older && *newer == *older) return {};
    return keep_config_aside(from, install, next_number(name));
  }
  if (name != ".env" && name != "velmar.yml") return {};  // the install directory's copy stays

  auto newer = fsx::read_regular_file(to, kMaxUserFileBytes);
  if (!newer) return fail(to.string() + ": " + newer.error());
  auto older = fsx::read_regular_file(from, kMaxUserFileBytes);
  if (!older) return fail(from.string() + ": " + older.error());
  if (name == ".env") {
    auto merged = *newer == *older ? std::nullopt : user_files::merge_env(*newer, *older);
    return merged ? replace(to, *merged, 0600) : owner_only(to);
  }
  if (*newer == *older) return {};
  auto merged = user_files::merge_config(*newer, *older);
  if (!merged) return keep_config_aside(from, install, now_secs());
  return *merged ? replace(to, **merged, mode_of(to, 0644)) : Result<void>{};
}

// Moves `what` out of the way under the first free "<backup>.<seconds>" name beside the
// backup, and says so.
Result<std::string> set_aside(const fs::path& what, const fs::path& backup,
                              const std::string& why) {
  auto to = fsx::rename_to_free_name(what, backup.string() + ".", now_secs());
  if (!to) return fail(why + "; it could not be set aside either: " + to.error());
  return what.string() + " " + why + "; it was kept as " + to->string();
}

// Salvages the user's files from the backup into the install directory and removes it.
Result<void> salvage_all(const fs::path& install, const fs::path& backup,
                         const std::function<void()>& after_each, std::stop_token stop) {
  if (auto r = salvage_user_files(install, backup, after_each); !r) return r;
  return fsx::remove_tree(backup, stop);
}

}  // namespace

Result<void> salvage_user_files(const fs::path& install, const fs::path& backup,
                                const std::function<void()>& after_each, std::string_view except) {
  if (auto links = user_files::carry_over_links(backup, install); !links)
    return fail(links.error());
  auto names = user_file_names(backup);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (name == except) continue;
    if (auto r = salvage(name, backup, install); !r) return r;
    after_each();
  }
  return {};
}

Result<std::vector<std::string>> settle_stale(const fs::path& install, const fs::path& backup,
                                              const std::function<void()>& after_each,
                                              std::stop_token stop) {
  std::vector<std::string> notices;
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return notices;
    return fail(fsx::error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (auto removed = fsx::remove_tree(backup, stop); !removed) return fail(removed.error());
    return notices;
  }
  struct stat ist {};
  const bool present = ::stat(install.c_str(), &ist) == 0;
  if (present && S_ISDIR(ist.st_mode)) {
    auto salvaged = salvage_all(install, backup, after_each, stop);
    if (salvaged || stop.stop_requested()) {
      if (!salvaged) return fail(salvaged.error());
      return notices;
    }
    // Never a reason to block every later update: what is left goes aside, whole.
    auto notice = set_aside(backup, backup, "could not be salvaged (" + salvaged.error() + ")");
    if (!notice) return fail(notice.error());
    notices.push_back(std::move(*notice));
    return notices;
  }
  if (present) {
    // No installation at all: out of the way, and the backup becomes the installation.
    auto notice = set_aside(install, backup, "was not a folder");
    if (!notice) return fail(notice.error());
    notices.push_back(std::move(*notice));
  }
  // The kill came between moving the installation aside and recreating it: the backup is
  // the installation.
  if (::rename(backup.c_str(), install.c_str()) != 0) return fail(fsx::error_text(errno));
  return notices;
}

bool carry_over(const fs::path& backup, const fs::path& install,
                const std::function<void()>& after_each) {
  bool all = user_files::carry_over_links(backup, install).has_value();
  auto names = user_file_names(backup);
  if (!names) return false;
  for (const auto& name : *names) {
    const fs::path from = backup / name, to = install / name;
    if (kind_of(to) == Kind::regular) continue;  // the archive's copy wins
    if (!clear_non_file(to) || !move_in(from, to)) all = false;
    after_each();
  }
  return all;
}

void carry_logs(const fs::path& backup, const fs::path& install) {
  const fs::path log = paths::installer_log({});  // relative: the folder and the file's name
  const std::string folder = log.parent_path().string(), name = log.filename().string();
  // The user's own link to logs kept elsewhere goes over as it is (no release puts anything
  // at that name); nothing is moved through it.
  if (fsx::is_own_folder_link(backup / folder)) {
    struct stat st {};
    if (::lstat((install / folder).c_str(), &st) != 0 && errno == ENOENT)
      (void)::rename((backup / folder).c_str(), (install / folder).c_str());
    return;
  }
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fsx::Fd from_top(::open(backup.c_str(), kDir)), to_top(::open(install.c_str(), kDir));
  if (from_top.get() < 0 || to_top.get() < 0) return;
  fsx::Fd from(::openat(from_top.get(), folder.c_str(), kDir));
  if (from.get() < 0) return;
  fsx::Fd to;
  for (const std::string& file : {name, name + ".1"}) {
    struct stat st {};
    if (::fstatat(from.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (to.get() < 0) {
      if (::mkdirat(to_top.get(), folder.c_str(), 0777) != 0 && errno != EEXIST) return;
      to.reset(::openat(to_top.get(), folder.c_str(), kDir));
      if (to.get() < 0) return;  // the release put something other than a folder there
    }
    if (::fstatat(to.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      continue;  // the release's own file stays
    // A rename keeps the file itself, so a writer that still holds it open writes on into
    // the carried log.
    (void)::renameat(from.get(), file.c_str(), to.get(), file.c_str());
  }
}

fs::path resolve_install(const std::string& dest) {
  fs::path install(dest);
  while (install.has_relative_path() && install.filename().empty()) install = install.parent_path();
  struct stat link {
  }, target{};
  if (::lstat(install.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
      link.st_uid != ::geteuid() || ::stat(install.c_str(), &target) != 0 ||
      !S_ISDIR(target.st_mode) || target.st_uid != ::geteuid())
    return install;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(install.c_str(), nullptr),
                                                   &std::free);
  return real ? fs::path(real.get()) : install;
}

fs::path backup_of(fs::path install) {
  return install.replace_extension("bak");
}

void stop_launcher(const StopLauncher& how) {
  using Clock = std::chrono::steady_clock;
  auto home = paths::home_dir(how.env);
  if (!home) return;
  const fs::path product_home = paths::product_home(*home);
  const fs::path pid_file = launcher::pid_file(product_home);
  auto pid = launcher::read_launcher_pid(pid_file);
  if (!pid || !launcher::may_be_launcher(*pid, pid_file, launcher::launcher_paths(product_home)))
    return;
  if (how.terminate)
    how.terminate(*pid);
  else
    ::kill(*pid, SIGTERM);

  const auto deadline = Clock::now() + how.wait;
  std::mutex mutex;
  std::condition_variable_any wake;  // only the installer shutting down wakes it early
  for (;;) {
    if (kind_of(pid_file) == Kind::none) return;
    const auto now = Clock::now();
    if (now >= deadline || how.stop.stop_requested()) return;
    std::unique_lock lock(mutex);
    std::stop_token stop = how.stop;
    wake.wait_for(lock, stop, std::min<Clock::duration>(how.poll, deadline - now),
                  [] { return false; });
  }
}

std::optional<OldMarker> old_marker(const fs::path& backup) {
  auto bytes = fsx::read_regular_file(backup / ".installed", 64 * 1024);
  if (!bytes) return std::nullopt;
  auto doc = json::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return OldMarker{std::move(*bytes), v->get<std::string>()};
}

namespace {

// Whatever of the user's, and of the product's run time, is still at the top of the old
// installation: the settings a release copy superseded, the logs, the launcher's pid files,
// a rollback's note.
Result<void> strip_for_keeping(const fs::path& backup) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (fs::directory_iterator it(backup, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (user_files::is_user_file(name) || name == launcher::kLogsDir ||
        name == user_files::kRuntimeDir || name == kept::kRolledBackNote)
      doomed.push_back(it->path());
  }
  if (ec) return fail(backup.string() + ": " + fsx::error_text(ec));
  for (const auto& p : doomed)
    if (auto r = fsx::remove_tree(p); !r) return r;
  return {};
}

}  // namespace

std::string keep_or_remove(const fs::path& backup, const fs::path& install,
                           const std::optional<OldMarker>& marker, const Room& room,
                           std::stop_token stop, const std::optional<std::string>& new_version) {
  const fs::path kept_dir = kept::kept_dir(install);
  auto drop = [&](const std::string& why) {
    (void)fsx::remove_tree(backup, stop);
    std::string text = "The previous version was not kept: " + why;
    call_notes::add(text);
    return text;
  };
  if (!marker) return drop("it has no version record");
  const std::string& version = marker->version;
  // A reinstall replaced a copy of the same release: the version to go back to is still the
  // one kept before, which a copy of the installed one must not push out.
  if (new_version && *new_version == version)
    return drop(
        "it was " + version + " again; " +
        (present_at(kept_dir) ? "the version kept before stays" : "nothing else was kept before"));
  if (auto stripped = strip_for_keeping(backup); !stripped) return drop(stripped.error());
  if (auto recorded = fsx::replace_file(backup / kept::kRecord, marker->bytes, 0644); !recorded)
    return drop(recorded.error());
  // Exactly one version is kept: the one kept before makes way first, and frees its room.
  if (auto removed = fsx::remove_tree(kept_dir, stop); !removed)
    return drop("the version kept before could not be removed: " + removed.error());
  if (room.free_space) {
    fsx::Fd fd(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto free = fd.get() >= 0 ? room.free_space(fd.get()) : std::nullopt;
    if (free && *free < room.floor)
      return drop(version + " would leave only " + format::bytes(*free) + " free in " +
                  install.parent_path().string());
  }
  if (::rename(backup.c_str(), kept_dir.c_str()) != 0) return drop(fsx::error_text(errno));
  std::string text = "Kept " + version + " in " + kept_dir.string() + " to go back to";
  call_notes::add(text);
  return text;
}

fs::path journal_of(fs::path install) {
  return install.replace_extension("rollback");
}

fs::path replaced_of(fs::path install) {
  return install.replace_extension("replaced");
}

Result<void> write_journal(const fs::path& path, const Journal& journal) {
  return fsx::replace_file(path, json::dump(Json{{"from", journal.from}, {"to", journal.to}}),
                           0600);
}

Result<void> write_marker(const fs::path& install, const std::string& version,
                          std::int64_t now_secs) {
  const Json marker{{"version", version}, {"installed_at", format::utc_timestamp(now_secs)}};
  return fsx::replace_file(install / ".installed", json::dump(marker), 0644);
}

Result<void> write_rolled_back_note(const fs::path& install, const std::string& from) {
  return fsx::replace_file(install / kept::kRolledBackNote, json::dump(Json{{"from", from}}), 0644);
}

Result<void> strip_kept_tree(const fs::path& dir) {
  const fs::path& install = dir;
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (fs::directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((user_files::is_user_file(name) && name != kept::kRecord) || name == launcher::kLogsDir ||
        name == user_files::kRuntimeDir || name == kept::kRolledBackNote)
      doomed.push_back(it->path());
  }
  if (ec) return fail(install.string() + ": " + fsx::error_text(ec));
  for (const auto& p : doomed)
    if (auto r = fsx::remove_tree(p); !r) return r;
  return {};
}

}  // namespace velmar::commands::backup
