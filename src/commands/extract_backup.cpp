#include "commands/extract_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/fs.hpp"
#include "support/user_files.hpp"

namespace velmar::commands::backup {

namespace fs = std::filesystem;

namespace {

// Whether anything, even a dangling link, has this name.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_directory_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A temporary sibling that can never be taken for a user file.
fs::path temp_beside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".carry-tmp");
}

// Writes `bytes` with `mode` under a temporary name, then renames it over `target`, so the
// target is either its old self or complete.
Result<void> write_replacing(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path tmp = temp_beside(target);
  ::unlink(tmp.c_str());
  // Created owner-only: the environment file holds an API key.
  fsx::Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.get() < 0) return fail(tmp.string() + ": " + fsx::error_text(errno));
  std::optional<std::string> error;
  if (auto w = fsx::write_all(fd.get(), bytes); !w)
    error = w.error();
  else if (::fchmod(fd.get(), mode & 0777) != 0)
    error = fsx::error_text(errno);
  // Closed here, before the rename, so a failed close is reported too.
  if (::close(fd.release()) != 0 && !error) error = fsx::error_text(errno);
  if (!error && ::rename(tmp.c_str(), target.c_str()) != 0) error = fsx::error_text(errno);
  if (error) {
    ::unlink(tmp.c_str());
    return fail(target.string() + ": " + *error);
  }
  return {};
}

mode_t mode_of(const fs::path& p, mode_t fallback) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode : fallback;
}

// Moves `from` to the free name `to`; where renaming is refused, copies it whole instead.
Result<void> move_in(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  auto bytes = fsx::read_file(from);
  if (!bytes) return fail(from.string() + ": " + bytes.error());
  return write_replacing(to, *bytes, mode_of(from, 0600));
}

Result<std::vector<std::string>> user_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (user_files::is_user_file(name) && !is_directory_entry(it->path()))
      names.push_back(std::move(name));
  }
  if (ec) return fail(dir.string() + ": " + fsx::error_text(ec));
  return names;
}

// velmar.yml in both places and no way to join them: the older copy is kept as a backup of
// the configuration, the form the user already knows from a malformed file.
Result<void> keep_config_aside(const fs::path& from, const fs::path& install) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  fs::path to;
  for (auto n = secs < 0 ? 0 : secs;; ++n) {
    to = install / (std::string(user_files::kConfigBackupPrefix) + std::to_string(n));
    if (!present(to)) break;
  }
  return move_in(from, to);
}

Result<void> salvage(const std::string& name, const fs::path& backup, const fs::path& install) {
  const fs::path from = backup / name, to = install / name;
  if (!present(to)) return move_in(from, to);
  if (name != ".env" && name != "velmar.yml") return {};  // the install directory's copy stays

  auto newer = fsx::read_file(to);
  if (!newer) return fail(to.string() + ": " + newer.error());
  auto older = fsx::read_file(from);
  if (!older) return fail(from.string() + ": " + older.error());
  if (*newer == *older) return {};
  if (name == ".env") {
    auto merged = user_files::merge_env(*newer, *older);
    return merged ? write_replacing(to, *merged, mode_of(to, 0600)) : Result<void>{};
  }
  auto merged = user_files::merge_config(*newer, *older);
  if (!merged) return keep_config_aside(from, install);
  return *merged ? write_replacing(to, **merged, mode_of(to, 0644)) : Result<void>{};
}

}  // namespace

Result<void> settle_stale(const fs::path& install, const fs::path& backup,
                          const std::function<void()>& after_each) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(fsx::error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    struct stat ist {};
    if (::stat(install.c_str(), &ist) != 0) {
      // The kill came between moving the installation aside and recreating it: the backup
      // is the installation.
      if (::rename(backup.c_str(), install.c_str()) != 0) return fail(fsx::error_text(errno));
      return {};
    }
    if (!S_ISDIR(ist.st_mode)) return fail(fsx::error_text(ENOTDIR));
    auto names = user_file_names(backup);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      if (auto r = salvage(name, backup, install); !r) return r;
      after_each();
    }
  }
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (ec) return fail(fsx::error_text(ec));
  return {};
}

bool carry_over(const fs::path& backup, const fs::path& install,
                const std::function<void()>& after_each) {
  bool all = true;
  auto carry = [&](const std::string& name) {
    const fs::path from = backup / name, to = install / name;
    if (!present(from) || present(to) || is_directory_entry(from)) return;
    if (!move_in(from, to)) all = false;
    after_each();
  };
  for (auto name : user_files::kNamed) carry(std::string(name));
  auto names = user_file_names(backup);
  if (!names) return false;
  for (const auto& name : *names)
    if (name.starts_with(user_files::kConfigBackupPrefix)) carry(name);
  return all;
}

}  // namespace velmar::commands::backup
