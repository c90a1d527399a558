/*
 * Turns entry names into clean relative paths and walks them one component at a time from the
 * root's descriptor, resolving a whole path string only when a link is met. The walk in Tree::dir
 * relies on normal_components having dropped "..", "." and empty components beforehand. Tree keeps
 * the last directory it reached, and remove_existing invalidates that cache before unlinking.
 * DirModes meanwhile gathers directory modes in a tree of names, to be visited after the entries
 * are written.
 */
#include "commands/extract_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/user_files.hpp"

namespace velmar::commands::unpack {

namespace fs = std::filesystem;
using fsx::Fd;
using user_files::TopLevel;

const std::string kTooDeep = "more than " + std::to_string(kMaxPathComponents) + " path components";

// ---- entry paths ---------------------------------------------------------------------------

std::string_view RelPath::parent() const {
  // "a/b/c" gives "a/b"; a single component gives "", which Tree::dir takes as the root. The view
  // points into `text`, so it must not outlive it.
  auto slash = text.rfind('/');
  return slash == std::string::npos ? std::string_view{} : std::string_view(text).substr(0, slash);
}

std::string RelPath::name() const {
  auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

namespace {

bool is_drive(std::string_view comp) {
  return comp.size() == 2 && comp[1] == ':' &&
         ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'));
}

}  // namespace

// A drive is dropped only as the very first component: "C:/a/./b//c" becomes "a/b/c", but "/C:/a"
// keeps "C:" because the empty component before the slash came first.
RelPath normal_components(std::string_view name) {
  RelPath out;
  std::size_t depth = 0;
  size_t pos = 0;
  for (bool first = true; pos <= name.size(); first = false) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view comp = name.substr(pos, end - pos);
    if (comp == "..") {
      out.has_parent_ref = true;
    } else if (!comp.empty() && comp != "." && !(first && is_drive(comp))) {
      // The 129th component ends the loop, so a ".." after it goes unnoticed: has_parent_ref is
      // complete only when too_deep is false.
      if (++depth > kMaxPathComponents) {
        out.too_deep = true;
        break;
      }
      if (!out.text.empty()) out.text += '/';
      out.text.append(comp);
    }
    pos = end + 1;
  }
  return out;
}

// ---- the destination -----------------------------------------------------------------------

std::expected<Tree, DirError> Tree::open(const fs::path& root) {
  Tree t;
  t.root_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (t.root_.get() < 0 || ::fstat(t.root_.get(), &st) != 0)
    return std::unexpected(DirError{root.string(), fsx::error_text(errno)});
  // Device and inode let is_root recognise this directory when a link leads back to it under
  // another path.
  t.root_dev_ = st.st_dev;
  t.root_ino_ = st.st_ino;
  char* canon = ::realpath(root.c_str(), nullptr);
  if (canon == nullptr) return std::unexpected(DirError{root.string(), fsx::error_text(errno)});
  t.canon_ = canon;
  std::free(canon);
  return t;
}

DirResult Tree::dir(std::string_view rel, bool create) {
  if (rel.empty()) return Dir{root_.get(), true};
  if (cache_valid_ && rel == cached_rel_) return Dir{cached_.get(), cached_root_};
  Fd cur;
  int at = root_.get();
  bool at_root = true;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string comp(rel.substr(pos, end - pos));
    // Checked again after a link back to the root: with "a" linking to ".", the "b" in "a/b" is a
    // top-level name too.
    if (at_root && user_files::top_level_kind(comp) != TopLevel::any)
      return std::unexpected(DirError{path_of(rel.substr(0, end)), "reserved name", true});
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at, comp.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is not a failure here, as the name may have appeared since the first open; the
      // second open decides whether it is a usable directory.
      if (::mkdirat(at, comp.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(DirError{path_of(rel.substr(0, end)), fsx::error_text(errno)});
      fd = ::openat(at, comp.c_str(), kFlags);
    }
    bool followed = false;
    // Opening a link with these flags gives either error, and a plain file gives ENOTDIR as well,
    // so fstatat tells them apart. For a non-link the open's errno is restored, to be reported
    // below.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(at, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = err;
      } else {
        auto target = follow_inside(rel.substr(0, end));
        if (!target) return std::unexpected(target.error());
        fd = *target;
        followed = true;
      }
    }
    if (fd < 0)
      return std::unexpected(DirError{path_of(rel.substr(0, end)), fsx::error_text(errno)});
    // Closes the previous directory, which is no longer needed now that the next one is open. The
    // root's descriptor never goes into `cur`, so it stays open.
    cur.reset(fd);
    at = fd;
    // Only a link leads back to the root: ".." never reaches this walk.
    at_root = followed && is_root(fd);
    pos = end + 1;
  }
  cached_ = std::move(cur);
  cached_rel_.assign(rel);
  cached_root_ = at_root;
  cache_valid_ = true;
  return Dir{cached_.get(), at_root};
}

bool Tree::is_root(int fd) const {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
}

std::expected<int, DirError> Tree::follow_inside(std::string_view rel) {
  const std::string path = path_of(rel);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(DirError{path, fsx::error_text(errno)});
  std::string target = resolved;
  std::free(resolved);
  // The separator check keeps siblings out: for "/opt/app", "/opt/app/x" is inside but "/opt/app2"
  // is not. A root of "/" needs its own case because its slash is already the last character.
  const bool inside =
      target == canon_ || canon_ == "/" ||
      (target.size() > canon_.size() && target.starts_with(canon_) && target[canon_.size()] == '/');
  if (!inside)
    return std::unexpected(DirError{path, "leads outside the install directory, to " + target});
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DirError{path, fsx::error_text(errno)});
  return fd;
}

bool allowed_at(const Dir& parent, const std::string& name, bool regular_file) {
  if (!parent.root) return true;
  switch (user_files::top_level_kind(name)) {
    case TopLevel::any:
      return true;
    case TopLevel::regular_only:
      return regular_file;
    case TopLevel::never:
      return false;
  }
  return false;
}

mode_t file_mode_at(const Dir& parent, const std::string& name, mode_t mode) {
  return parent.root && name == ".env" ? 0600 : mode;
}

Result<void> DirModes::record(std::string_view rel, const Mode& mode) {
  // What one more name costs: the name, the node and the map's own node around it.
  constexpr std::size_t kNodeCost = sizeof(Node) + 64;
  Node* node = &root_;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view comp = rel.substr(pos, end - pos);
    auto it = node->children.find(comp);
    if (it == node->children.end()) {
      // Only new names are charged: "a/b" followed by "a/c" pays for "a", "b" and "c" once each.
      // The limit is tested before the node is made.
      bytes_ += comp.size() + kNodeCost;
      if (bytes_ > max_bytes_)
        return fail("more directories than an extraction keeps track of (their names take over " +
                    std::to_string(max_bytes_) + " bytes)");
      it = node->children.emplace(std::string(comp), std::make_unique<Node>()).first;
    }
    node = it->second.get();
    pos = end + 1;
  }
  // Nodes passed through on the way keep has_mode false, so visit descends through them without
  // reporting them.
  node->has_mode = true;
  node->mode = mode;
  return {};
}

Result<void> remove_existing(Tree& tree, int dirfd, const std::string& name) {
  struct stat st {};
  // The link itself is examined, so a link to a directory is replaced like a file instead of being
  // refused as a directory.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(fsx::error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(fsx::error_text(EISDIR));
  // `dirfd` may be the cached descriptor; forgetting only marks the cache stale, so it is still
  // open for the unlink.
  tree.forget();
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fsx::error_text(errno));
  return {};
}

}  // namespace velmar::commands::unpack
