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
#include <string>
#include <string_view>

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

// Makes room for a new non-directory at `name`: an existing file or link is replaced, an
// existing directory is an error. Fails with the system's text.
Result<void> remove_existing(Tree& tree, int dirfd, const std::string& name);

}  // namespace velmar::commands::unpack
