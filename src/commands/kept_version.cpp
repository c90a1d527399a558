#include "commands/kept_version.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/launcher_contract.hpp"

namespace velmar::commands::kept {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

std::string refused(const fs::path& dir, const std::string& why) {
  return "the kept version in " + dir.string() + " is refused: " + why;
}

// Whether `target`, a link's text found at `rel` (its place inside the tree), stays inside
// the tree once the tree lives at `install`.
bool stays_inside(const fs::path& rel, const std::string& target, const fs::path& install) {
  if (target.empty()) return false;
  std::vector<std::string> at;
  fs::path t(target);
  if (t.is_absolute()) {
    const fs::path norm = t.lexically_normal();
    const fs::path inside = norm.lexically_relative(install.lexically_normal());
    if (inside.empty() || *inside.begin() == "..") return false;
    return true;
  }
  for (const auto& part : rel.parent_path())
    if (!part.empty() && part != ".") at.push_back(part.string());
  for (const auto& part : t) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(p);
    }
  }
  return true;
}

struct Walk {
  const fs::path& install;
  const CheckLimits& limits;
  std::size_t entries = 0;

  // The first thing found in the folder open at `fd` (at `rel` in the tree) that refuses
  // the tree, or none.
  std::optional<std::string> folder(int fd, const fs::path& rel, int depth) {
    if (depth > limits.max_depth) return rel.string() + " is nested too deeply";
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return rel.string() + ": " + fsx::error_text(errno);
    }
    std::optional<std::string> found;
    while (!found) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) found = (rel.empty() ? "." : rel.string()) + ": " + fsx::error_text(errno);
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > limits.max_entries) {
        found = "it holds too many files";
        break;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      const fs::path here = rel / name;
      if (type == DT_LNK) {
        char buf[4096];
        const ssize_t n = ::readlinkat(::dirfd(d), name.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf ||
            !stays_inside(here, std::string(buf, static_cast<std::size_t>(n)), install))
          found = here.string() + " links outside it";
      } else if (type == DT_DIR) {
        const int sub =
            ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          found = here.string() + ": " + fsx::error_text(errno);
        } else {
          found = folder(sub, here, depth + 1);
        }
      }
    }
    ::closedir(d);
    return found;
  }
};

}  // namespace

fs::path kept_dir(const fs::path& install) {
  return install.parent_path() / kDirName;
}

Result<std::optional<std::string>> recorded_version(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(refused(dir, fsx::error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(refused(dir, "it is not a folder"));
  if (st.st_uid != ::geteuid()) return fail(refused(dir, "it belongs to another user"));
  auto text = fsx::read_regular_file(dir / kRecord, kMaxRecordBytes);
  if (!text) return fail(refused(dir, "its version record is missing or unreadable"));
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return fail(refused(dir, "its version record is malformed"));
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string() || v->get<std::string>().empty())
    return fail(refused(dir, "its version record is malformed"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> check(const fs::path& dir, const fs::path& install,
                          const std::optional<std::string>& expected, const CheckLimits& limits) {
  auto version = recorded_version(dir);
  if (!version) return fail(version.error());
  if (!*version) return fail(kNothingKept);
  if (expected && **version != *expected)
    return fail(refused(dir, "it records version " + **version + ", not " + *expected));
  struct stat st {};
  if (::lstat((dir / launcher::kExecutable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return fail(refused(dir, std::string(launcher::kExecutable) + " is missing"));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(refused(dir, fsx::error_text(errno)));
  Walk walk{install, limits};
  if (auto bad = walk.folder(fd, {}, 0)) return fail(refused(dir, *bad));
  return **version;
}

}  // namespace velmar::commands::kept
