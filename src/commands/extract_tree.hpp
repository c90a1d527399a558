#pragma once
// The directory an archive is unpacked into, confined: entry paths reduced to their normal
// components, directories reached without ever leaving the destination (a link on the way is
// followed only when it resolves inside), the names at its top that take a regular file only,
// and the directory modes applied once every entry is written. Private to the extraction.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/fs.hpp"
#include "support/result.hpp"

namespace velmar::commands::unpack {

// No release nests deeper than this; a deeper entry is an unpack error.
inline constexpr std::size_t kMaxPathComponents = 128;
extern const std::string kTooDeep;  // the failure text for such an entry

// An entry's relative path: its normal components joined by '/'.
struct RelPath {
  std::string text;
  bool has_parent_ref = false;  // a ".." component was seen
  bool too_deep = false;        // more than kMaxPathComponents; `text` holds the first ones
  std::string_view parent() const;
  std::string name() const;
};

// Root, drive ("C:" in front), empty and "." components are dropped; ".." is dropped too but
// remembered. Reading stops past the depth limit.
RelPath normal_components(std::string_view name);

// A directory reached in the destination, and whether it is the destination itself (which
// a link to "." also leads to).
struct Dir {
  int fd;
  bool root;
};

// Why a directory could not be reached: where, and the system's text (or the refusal).
struct DirError {
  std::string path;
  std::string text;
  bool reserved = false;  // the path passes through a top-level name no archive may fill
  std::string full() const { return path + ": " + text; }
};
using DirResult = std::expected<Dir, DirError>;

// The destination directory. Every entry is written relative to directory descriptors
// opened from here without following links; a link on the way is followed only when it
// resolves inside the destination, so nothing lands outside it.
class Tree {
 public:
  // The path and the system's text stay apart: each archive format words the failure its way.
  static std::expected<Tree, DirError> open(const std::filesystem::path& root);

  // The directory at `rel` ("" is the root), creating missing ones when asked. The
  // descriptor stays owned by the tree and is valid until the next call. A path through a
  // reserved top-level name (user_files::top_level_kind) is refused, however it gets there.
  DirResult dir(std::string_view rel, bool create);

  // Called whenever a link is created or something is removed: the cached directory might
  // have been reached through a link that has just been replaced. The descriptor itself
  // stays open until the next lookup, as the caller may still be using it.
  void forget() { cache_valid_ = false; }

  std::string path_of(std::string_view rel) const {
    return rel.empty() ? canon_ : canon_ + "/" + std::string(rel);
  }

 private:
  bool is_root(int fd) const;
  std::expected<int, DirError> follow_inside(std::string_view rel);

  fsx::Fd root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::string canon_;
  fsx::Fd cached_;
  std::string cached_rel_;
  bool cached_root_ = false;
  bool cache_valid_ = false;
};

// Whether an entry of this kind may be written at `name` in the directory `parent`: a
// reserved top-level name takes a regular file only, the run-time folder nothing at all.
bool allowed_at(const Dir& parent, const std::string& name, bool regular_file);

// The permission bits a regular file unpacked at `name` in `parent` gets for the archive's
// `mode`: the environment file at the top holds an API key, so it is its owner's alone.
mode_t file_mode_at(const Dir& parent, const std::string& name, mode_t mode);

// Makes room for a new non-directory at `name`: an existing file or link is replaced, an
// existing directory is an error. Fails with the system's text.
Result<void> remove_existing(Tree& tree, int dirfd, const std::string& name);

// Modes and times of the archive's directories, applied once every entry is written: a
// read-only directory must still receive its files, and writing into a directory changes its
// time. Paths share their common prefixes and a directory named again is recorded once (the
// last entry wins), so memory grows with the distinct directories, never with the number or
// the length of the entries; past `max_bytes` of them recording fails.
class DirModes {
 public:
  struct Mode {
    mode_t mode = 0;
    bool has_mtime = false;
    timespec mtime{};
  };

  explicit DirModes(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Records `mode` for the directory at the relative path `rel` (not the root).
  Result<void> record(std::string_view rel, const Mode& mode);

  // Calls `fn(rel, mode)` for every recorded directory, children before their parents so
  // that a parent closed to writing or searching does not stand in the way. The first
  // failure `fn` returns ends the walk and is returned.
  template <class Fn>
  auto visit(Fn&& fn) const {
    std::string rel;
    return visit_below(root_, rel, fn);
  }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    bool has_mode = false;
    Mode mode;
  };

  template <class Fn>
  static auto visit_below(const Node& node, std::string& rel, Fn& fn)
      -> std::invoke_result_t<Fn&, std::string_view, const Mode&> {
    for (const auto& [name, child] : node.children) {
      const std::size_t len = rel.size();
      if (len != 0) rel += '/';
      rel += name;
      if (auto r = visit_below(*child, rel, fn); !r) return r;
      if (child->has_mode)
        if (auto r = fn(std::string_view(rel), child->mode); !r) return r;
      rel.resize(len);
    }
    return {};
  }

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  Node root_;
};

}  // namespace velmar::commands::unpack
