/*
 * Turns a handful of environment lookups into the paths the installer works with, and makes the
 * private folder used for temporary files. Lookups go through an Env passed by the caller, so the
 * home directory found by home_dir feeds the product, bin and log paths alike. Most functions here
 * only compose paths and touch no disk; private_temp_dir is the one that creates, narrows and
 * empties folders, trying the temporary directory first and a cache folder second.
 */
#include "support/paths.hpp"

#include "support/fs.hpp"
#include "support/notices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/utf8.hpp"

#if defined(__APPLE__)
#include <limits.h>
#endif

namespace velmar::paths {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer getenv returned.
  return std::string(v);
}

// The home the user database names for this user.
std::optional<std::string> user_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure to suggest, hence the fixed fallback size.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with `found` left null, so both must be tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  // pw_dir points into `buf`, which dies with this call.
  return std::string(found->pw_dir);
}

// A folder of ours that others could write into may hold anything they planted (a link at
// the archive's predictable name): once it is ours alone again, everything in it is removed,
// links as links, never what they point to. The reason when that fails.
std::string empty_untrusted(int fd, const fs::path& dir, mode_t was) {
  // closedir also closes the descriptor it was given, while `fd` is still needed for unlinkat
  // below and is closed by the caller.
  const int listing = ::dup(fd);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    return fsx::error_text(errno);
  }
  // Names are gathered before anything is removed, since deleting while reading a directory can
  // disturb the listing.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::string problem;
  for (const auto& name : names) {
    // Resolved against the open descriptor, not the path. An entry that has already vanished
    // counts as removed.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // A folder: removed as a tree, whose links are never followed either.
    if (auto removed = fsx::remove_tree(dir / name); !removed && problem.empty())
      problem = removed.error();
  }
  // `was` holds at most 07777, so four digits and the terminator fit: 0755 prints as "0755", 01777
  // as "1777".
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(was));
  notices::tell(dir.string() + " was open to other users (mode " + mode +
                "): narrowed to 0700 and " +
                (problem.empty() ? "emptied (" + std::to_string(names.size()) + " entries removed)"
                                 : "could not be emptied: " + problem));
  return problem;
}

// Makes `dir` (its parents too when `with_parents`) and checks that it is this user's own
// real folder; the reason otherwise.
Result<void> own_private_folder(const fs::path& dir, bool with_parents) {
  auto text = [](int err) { return fsx::error_text(err); };
  if (with_parents) {
    // The error is dropped on purpose: if a parent is still missing, the mkdir below fails and
    // gives the reason.
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
  }
  // EEXIST says only that something has the name; what it is gets settled on the opened
  // descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(dir.string() + ": " + text(errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(dir.string() + ": " + (errno == ELOOP ? "a link" : text(errno)));
  struct stat st {};
  // Failures from here on are collected instead of returned, so that `fd` is closed on every path.
  std::string problem;
  // The order matters: ownership is settled before the mode is changed, and the mode is narrowed
  // before emptying, so others cannot add entries meanwhile. `st` keeps the mode from before
  // fchmod, which is why the last test still sees it: 0755 & 077 is 055, so the folder is emptied,
  // while 0700 gives 0 and its contents stay.
  if (::fstat(fd, &st) != 0)
    problem = text(errno);
  else if (!S_ISDIR(st.st_mode))
    problem = "not a folder";
  else if (st.st_uid != ::geteuid())
    problem = "owned by another user";
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    problem = text(errno);
  else if ((st.st_mode & 077) != 0)
    problem = empty_untrusted(fd, dir, st.st_mode & 07777);
  ::close(fd);
  if (!problem.empty()) return fail(dir.string() + ": " + problem);
  return {};
}

}  // namespace

const Env& system_env() {
  // Built once on first use; the variables themselves are read anew at each lookup.
  static const Env source{process_env, user_database_home};
  return source;
}

std::optional<fs::path> home_dir(const Env& src) {
  if (auto home = src.getenv("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = src.user_db_home(); home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

fs::path product_home(const fs::path& home) {
  return home / ".velmar" / "local";
}

fs::path installer_log(const fs::path& product_home) {
  return product_home / "logs" / "installer.log";
}

Result<fs::path> product_file(std::string_view name, const Env& src) {
  auto home = home_dir(src);
  if (!home) return fail("Could not determine home directory");
  // An absolute `name` would replace the product home altogether, as path joining does.
  return product_home(*home) / name;
}

bool is_valid_utf8(std::string_view s) {
  return utf8::valid(s);
}

Result<std::string> install_dir(const Env& src) {
  auto home = home_dir(src);
  if (!home) return fail("Cannot resolve home directory");
  std::string s = product_home(*home).string();
  if (!is_valid_utf8(s)) return fail("Install path is not valid UTF-8");
  return s;
}

Result<std::string> bin_dir(const Env& src) {
  auto dir = install_dir(src);
  if (!dir) return dir;
  std::string s = (fs::path(*dir) / "bin").string();
  if (!is_valid_utf8(s)) return fail("Bin path is not valid UTF-8");
  return s;
}

Result<fs::path> velmar_home_dir(const Env& src) {
  // An unusable value is passed over silently in favour of the home directory, not reported as an
  // error.
  if (auto v = src.getenv("VELMAR_LAUNCHER_HOME"); v && !v->empty() && is_valid_utf8(*v))
    return fs::path(*v);
  auto home = home_dir(src);
  if (!home) return fail("could not resolve user home dir");
  return product_home(*home);
}

fs::path lenient_install_dir(const Env& src) {
  // Without a home this yields /tmp/.velmar/local.
  return product_home(home_dir(src).value_or(fs::path("/tmp")));
}

fs::path temp_dir(const Env& src) {
  if (auto v = src.getenv("TMPDIR"); v && !v->empty()) return fs::path(*v);
#if defined(__APPLE__)
  char buf[PATH_MAX];
  size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  // confstr returns the size it needs, terminator included: 0 means no value, and more than the
  // buffer means the text was cut short.
  if (n > 0 && n <= sizeof buf) return fs::path(buf);
#endif
  return fs::path("/tmp");
}

Result<fs::path> private_temp_dir(const Env& src) {
  const std::string uid = std::to_string(::geteuid());
  const fs::path in_temp = temp_dir(src) / ("velmar-installer-" + uid);
  // Parents are not created here, so a TMPDIR that does not exist leads to the cache folder.
  auto first = own_private_folder(in_temp, false);
  if (first) return in_temp;

  std::optional<fs::path> cache;
  // A relative XDG_CACHE_HOME is treated as unset and ~/.cache is tried.
  if (auto v = src.getenv("XDG_CACHE_HOME"); v && !v->empty() && v->front() == '/')
    cache = fs::path(*v);
  else if (auto home = home_dir(src))
    cache = *home / ".cache";
  std::string second = "no cache folder";
  if (cache) {
    const fs::path in_cache = *cache / "velmar-installer" / "tmp";
    auto made = own_private_folder(in_cache, true);
    if (made) return in_cache;
    second = made.error();
  }
  return fail("Cannot make a private temporary folder: " + first.error() + "; " + second);
}

}  // namespace velmar::paths
