/*
 * Wraps POSIX file calls, mostly turning a failure into a Result that carries the system's error
 * text. The parts build on each other: write_all serves write_file and replace_file,
 * read_regular_file serves current_umask, and Fd holds the descriptors in between. remove_tree
 * empties a folder of its files, descends into the subfolders left over, and removes each folder
 * on the way back up. It and open_store_dirs work by name relative to open directories, so that
 * each step starts from the folder the last one reached. A temporary left by an interrupted
 * replace_file is recognised by its name in remove_replace_temps.
 */
#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace velmar::fsx {

std::string error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_text(const std::error_code& ec) {
  // On POSIX both categories hold errno values, so these read the same as a plain errno; another
  // category numbers its errors differently and keeps its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return error_text(ec.value());
  return ec.message();
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the loop drops what was written and goes on with the
  // rest. Empty input makes no system call and succeeds.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  std::string out;
  // The size only saves reallocations: the loop reads to the end of the file whatever it says,
  // since files under /proc report 0 and a file may grow.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  // `mode` counts only when the file is created, and the umask still applies; an existing file is
  // emptied in place and keeps its permissions.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.get() < 0) return fail(error_text(errno));
  if (auto w = write_all(f.get(), bytes); !w) return w;
  // release comes first so that the Fd does not close the same number again. The result is checked
  // because some file systems, NFS among them, report a failed write only at close.
  if (::close(f.release()) != 0) return fail(error_text(errno));
  return {};
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so that the type check
  // below is reached. O_NOFOLLOW refuses a link only as the last component; links among the
  // folders before it are followed.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (f.get() < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Checked before the reserve, so that an oversized file costs no memory. A file of exactly
  // max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(error_text(EFBIG));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read; the bound holds all the same.
    if (out.size() > max_bytes) return fail(error_text(EFBIG));
  }
  return out;
}

Result<fs::path> rename_to_free_name(const fs::path& from, const std::string& stem,
                                     std::uint64_t first, std::uint64_t tries) {
  // Comparing n - first keeps the number of tries right even if n wraps around. With first 3 and
  // tries 2 it tries the stem followed by 3, then by 4, and then fails with EEXIST; an error other
  // than a taken name ends the search at once.
  for (std::uint64_t n = first; n - first < tries; ++n) {
    fs::path to = stem + std::to_string(n);
    auto moved = rename_if_free(from, to);
    if (!moved) return fail(moved.error());
    if (*moved) return to;
  }
  return fail(error_text(EEXIST));
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary lies in the target's own folder because rename cannot cross file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd f;
  fs::path tmp;
  for (int attempt = 0; f.get() < 0; ++attempt) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    // Built by appending: GCC 12 warns (-Wrestrict, a false positive) on "." + std::string.
    std::string name = ".";
    name.append(path.filename().string()).append(kReplaceTempInfix).append(suffix);
    tmp = dir / name;
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name collision is retried, with a new random suffix, for at most 17 opens. f is empty
    // here, so reset closes nothing and errno is still the one open set.
    if (f.get() < 0 && (errno != EEXIST || attempt >= 16)) return fail(error_text(errno));
  }
  // The caller's errno is passed by value, so the close and unlink here cannot change the error
  // that is reported.
  auto abandon = [&](int err) {
    f.reset();
    ::unlink(tmp.c_str());
    return fail(error_text(err));
  };
  if (auto w = write_all(f.get(), bytes); !w) {
    f.reset();
    ::unlink(tmp.c_str());
    return w;
  }
  // Exactly `mode`, whatever the umask: .env must never be readable by others.
  if (::fchmod(f.get(), mode) != 0) return abandon(errno);
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(f.get()) != 0) return abandon(errno);
  if (::close(f.release()) != 0) return abandon(errno);
  // Whoever opens `path` gets the old content or the new, not a mixture. If `path` is a link, the
  // link itself is replaced and the file it led to is untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  return {};
}

bool is_replace_temp(std::string_view name, std::string_view file_name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kReplaceTempInfix)) return false;
  name.remove_prefix(kReplaceTempInfix.size());
  // The 16 lower-case digits are what replace_file's %016llx writes; a name with 15 digits, or
  // with an upper-case one, does not match and is kept.
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void remove_replace_temps(const fs::path& dir, std::string_view file_name) {
  Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.get() < 0) return;
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and fd stays
  // open for the unlinkat calls.
  int listed = ::dup(fd.get());
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listed), ::closedir);
  if (!d) {
    ::close(listed);
    return;
  }
  // Names are gathered first and removed afterwards, so that the folder does not change under
  // readdir.
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d.get()))
    if (is_replace_temp(e->d_name, file_name)) doomed.emplace_back(e->d_name);
  // unlinkat without AT_REMOVEDIR removes a link itself and leaves a folder alone.
  for (const auto& name : doomed) (void)::unlinkat(fd.get(), name.c_str(), 0);
}

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  // The kernel checks and renames in one step, so a `to` that appears meanwhile is not
  // overwritten. The three errors let through below can mean that the kernel or file system lacks
  // this flag.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(error_text(errno));
#endif
  struct stat st {};
  // lstat rather than stat, so that a link leading nowhere also counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return fail(error_text(errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error_text(errno));
  return true;
}

namespace {

// Opens the directory `name` in `parent` without following a link, and gives its owner
// read, write and search on it so that its entries can be listed and removed.
Result<Fd> open_dir_for_removal(int parent, const char* name, struct stat& st) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd{::openat(parent, name, kFlags)};
  if (fd.get() < 0 && errno == EACCES &&
      ::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
    fd.reset(::openat(parent, name, kFlags));
  if (fd.get() < 0) return fail(error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(error_text(errno));
  // A folder may open for reading and still refuse changes: one with mode 0555 can be listed, but
  // its entries cannot be removed until it becomes 0755.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0)
    return fail(error_text(errno));
  return fd;
}

// Removes every entry of the directory open on `dir` except its subdirectories, whose names
// are returned.
Result<std::vector<std::string>> remove_files_in(int dir) {
  int listed = ::dup(dir);
  if (listed < 0) return fail(error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listed), ::closedir);
  if (!d) {
    ::close(listed);
    return fail(error_text(errno));
  }
  std::vector<std::string> names, subdirs;
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) return fail(error_text(errno));
  for (std::string& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Linux answers EISDIR when asked to unlink a folder, so trying the removal also sorts out the
    // subfolders. A link to a folder is removed as a link and never entered.
    if (errno != EISDIR) return fail(name + ": " + error_text(errno));
    subdirs.push_back(std::move(name));
  }
  return subdirs;
}

}  // namespace

Result<void> remove_tree(const fs::path& given, std::stop_token stop) {
  fs::path path = given;
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string top_name = path.filename().string();
  auto failed = [&](const std::string& text) { return fail(path.string() + ": " + text); };
  Fd top{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A missing parent means there is nothing to remove, which counts as success, as does a missing
  // `path` below.
  if (top.get() < 0) return errno == ENOENT ? Result<void>{} : failed(error_text(errno));
  struct stat st {};
  if (::fstatat(top.get(), top_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>{} : failed(error_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(top.get(), top_name.c_str(), 0) != 0 && errno != ENOENT)
      return failed(error_text(errno));
    return {};
  }

  // One descriptor at a time: the walk goes down by name and back up through "..", and each
  // level's identity, kept in memory, proves that ".." is the directory it came from.
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;  // still to be removed
  };
  // The last level describes the folder open on cur. enter adds one only once that folder's files
  // are gone, so a failed enter leaves both as they were.
  std::vector<Level> levels;
  auto enter = [&](int parent_fd, const std::string& name) -> Result<Fd> {
    struct stat dst {};
    auto fd = open_dir_for_removal(parent_fd, name.c_str(), dst);
    if (!fd) return fail(fd.error());
    auto subdirs = remove_files_in(fd->get());
    if (!subdirs) return fail(subdirs.error());
    levels.push_back({name, dst.st_dev, dst.st_ino, std::move(*subdirs)});
    return fd;
  };

  auto first = enter(top.get(), top_name);
  if (!first) return failed(first.error());
  Fd cur = std::move(*first);
  // For a folder a holding b: a is entered, then b; b has no subfolders left, so the walk reopens
  // a through "..", removes b, and finally removes a from its parent.
  while (!levels.empty()) {
    // Looked at once per step, not per file. What has been removed by then stays removed.
    if (stop.stop_requested()) return failed("removal stopped");
    Level& level = levels.back();
    if (!level.subdirs.empty()) {
      // The name is taken out before enter runs, because enter appends to levels and may leave the
      // reference `level` dangling.
      const std::string name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      auto next = enter(cur.get(), name);
      if (!next) {
        // Gone meanwhile, or no longer a directory: nothing to descend into.
        struct stat now {};
        if (::fstatat(cur.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
          continue;
        if (!S_ISDIR(now.st_mode) &&
            (::unlinkat(cur.get(), name.c_str(), 0) == 0 || errno == ENOENT))
          continue;
        return failed(next.error());
      }
      cur = std::move(*next);
      continue;
    }
    const std::string name = level.name;
    levels.pop_back();
    if (levels.empty()) {
      cur.reset();
      if (::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed(error_text(errno));
      break;
    }
    Fd up{::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat ust {};
    if (up.get() < 0 || ::fstat(up.get(), &ust) != 0) return failed(error_text(errno));
    // Had the folder been moved elsewhere, ".." would lead to its new parent, and going on would
    // remove entries of an unrelated folder.
    if (ust.st_dev != levels.back().dev || ust.st_ino != levels.back().ino)
      return failed("a folder was moved while it was being removed");
    cur = std::move(up);
    if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return failed(name + ": " + error_text(errno));
  }
  return {};
}

std::optional<std::uint64_t> free_bytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged user may take, without those reserved for root, in
  // units of f_frsize.
  const std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
  // The product is capped at the largest value instead of wrapping to a small one.
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

// Loops over short reads without moving the descriptor's own position. A result below n means that
// the file ended or a read failed; the caller is not told which.
std::size_t read_at(int fd, void* buf, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::optional<mode_t> current_umask() {
  auto status = read_regular_file("/proc/self/status", 64 * 1024);
  if (!status) return std::nullopt;
  // Read from /proc because umask() can only report the value by setting a new one, which other
  // threads would notice. The leading newline ties the match to the start of a line.
  auto at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  // The 7 skips the newline and "Umask:"; strtoul passes over the tab and reads octal, so "0022"
  // gives 022.
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8)) & 0777;
}

namespace {

// The folder the link `name` in `dir` leads to, when the link and that folder are this user's.
Fd own_linked_dir(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      st.st_uid != ::geteuid())
    return Fd{};
  // This open follows the link on purpose, and the fstat after it checks the owner of the folder
  // actually reached.
  Fd target{::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (target.get() < 0 || ::fstat(target.get(), &st) != 0 || st.st_uid != ::geteuid()) return Fd{};
  return target;
}

}  // namespace

bool is_own_folder_link(const fs::path& path) {
  return own_linked_dir(AT_FDCWD, path.c_str()).get() >= 0;
}

Result<Fd> open_store_dirs(const fs::path& base, const fs::path& rel, unsigned mode) {
  // The base is made as any folder of ours; what cannot be made shows in its opening.
  std::error_code ignored;
  fs::create_directories(base, ignored);
  Fd dir{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.get() < 0) return fail(error_text(errno));
  fs::path at = base;
  for (const fs::path& part : rel.relative_path()) {
    at /= part;
    // An existing entry is accepted here whatever its kind; the open below decides whether it is a
    // folder. `mode` applies only to folders made now, less the umask.
    if (::mkdirat(dir.get(), part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return fail(error_text(errno));
    Fd next{::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.get() < 0) {
      // Saved because the fstatat below may overwrite errno, and the open's error is the one to
      // report.
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return fail(error_text(err));
      // A link is accepted only if it and its folder belong to this user, so a store folder may be
      // moved elsewhere and linked by its owner.
      next = own_linked_dir(dir.get(), part.c_str());
      if (next.get() < 0) return fail(at.string() + " is a link, not a folder");
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace velmar::fsx
