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
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace velmar::commands::kept {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

std::string refused(const fs::path& dir, const std::string& why) {
  return "the kept version in " + dir.string() + " is refused: " + why;
}

constexpr int kMaxLinkHops = 40;  // as the kernel's limit on links followed in one lookup

using Parts = std::vector<std::string>;

// Where links of the kept tree lead once the tree lives at `install`, resolved name by name as
// the system will resolve them then: each name looked up in the tree without following it, a
// link met on the way resolved from the folder it lies in (so a chain of links is followed to
// its end), ".." taking the place reached one folder up. Past a name the tree does not hold
// (or a file), the rest is taken as written. Leaving the tree's top by any of these is
// leaving the tree.
class Resolver {
 public:
  Resolver(int root, const fs::path& install, std::size_t budget) : root_(root), budget_(budget) {
    for (const auto& part : install.lexically_normal())
      if (!part.empty() && part != "/" && part != ".") install_.push_back(part.string());
  }

  // The folder `text` leads to from the folder `at` (its parts from the top); none when it
  // leads out, loops or the budget is spent.
  std::optional<Parts> resolve(Parts at, std::string_view text, int& hops) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '/') {
      auto rest = below_install(text);
      if (!rest) return std::nullopt;
      at.clear();
      text = *rest;
    }
    bool as_written = false;
    for (std::string_view name : split(text)) {
      if (++steps_ > budget_) return std::nullopt;
      if (name == "..") {
        if (at.empty()) return std::nullopt;
        at.pop_back();
        continue;
      }
      if (as_written) {
        at.emplace_back(name);
        continue;
      }
      at.emplace_back(name);
      struct stat st {};
      const std::string rel = joined(at);
      const bool there = ::fstatat(root_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!there || !S_ISLNK(st.st_mode)) {
        as_written = !there || !S_ISDIR(st.st_mode);
        continue;
      }
      if (++hops > kMaxLinkHops) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::readlinkat(root_, rel.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
      at.pop_back();
      auto to = resolve(std::move(at), std::string_view(buf, static_cast<std::size_t>(n)), hops);
      if (!to) return std::nullopt;
      at = std::move(*to);
    }
    return at;
  }

  bool spent() const { return steps_ > budget_; }

 private:
  static std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view name = text.substr(0, slash);
      if (!name.empty() && name != ".") out.push_back(name);
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
    return out;
  }

  static std::string joined(const Parts& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
  }

  // The rest of an absolute `text` below the install directory, where the tree will live;
  // none when it names a place elsewhere.
  std::optional<std::string_view> below_install(std::string_view text) const {
    for (const auto& want : install_) {
      while (text.starts_with('/')) text.remove_prefix(1);
      while (text.starts_with("./")) text.remove_prefix(2);
      const auto slash = text.find('/');
      if (text.substr(0, slash) != want) return std::nullopt;
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    }
    return text;
  }

  int root_;
  Parts install_;
  std::size_t budget_;
  std::size_t steps_ = 0;
};

struct Walk {
  Resolver& links;
  const CheckLimits& limits;
  std::size_t entries = 0;

  // Why the link `name` in the folder `fd` (at `here` in the tree) refuses the tree, if it does.
  std::optional<std::string> link(int fd, const std::string& name, const fs::path& here) {
    char buf[4096];
    const ssize_t n = ::readlinkat(fd, name.c_str(), buf, sizeof buf);
    Parts at;
    for (const auto& part : here.parent_path())
      if (!part.empty() && part != ".") at.push_back(part.string());
    int hops = 0;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf &&
        links.resolve(std::move(at), std::string_view(buf, static_cast<std::size_t>(n)), hops))
      return std::nullopt;
    if (links.spent()) return "its links are too many to check";
    return here.string() + " links outside it";
  }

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
        found = link(::dirfd(d), name, here);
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
  // Read as hostile as the installed marker it was: a record that is not one as the installer
  // writes it (a hand-made one, one file under two names) names no version to go back to.
  const fs::path record = dir / kRecord;
  if (::lstat(record.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_nlink != 1))
    return fail(refused(dir, "its version record is not the installer's"));
  auto text = fsx::read_regular_file(record, kMaxRecordBytes);
  if (!text) return fail(refused(dir, "its version record is missing or unreadable"));
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return fail(refused(dir, "its version record is malformed"));
  auto v = doc->find("version"), at = doc->find("installed_at");
  if (v == doc->end() || !v->is_string() || at == doc->end() || !at->is_string())
    return fail(refused(dir, "its version record is malformed"));
  const std::string version = v->get<std::string>();
  if (version.empty() || !utf8::valid(version) || text::escape_controls(version) != version)
    return fail(refused(dir, "its version record is malformed"));
  return std::optional<std::string>(version);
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
  fsx::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = root.get() < 0 ? -1 : ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(refused(dir, fsx::error_text(errno)));
  Resolver links(root.get(), install, limits.max_link_steps);
  Walk walk{links, limits};
  if (auto bad = walk.folder(fd, {}, 0)) return fail(refused(dir, *bad));
  return **version;
}

}  // namespace velmar::commands::kept
