#include "commands/extract_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs.hpp"

namespace velmar::commands::unpack {

namespace fs = std::filesystem;

namespace {

// Large reads keep the decompressors busy with few system calls.
constexpr size_t kReadBlock = 1 << 20;

using fsx::Fd;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Entry names are bytes to be used as they are. libarchive converts names it knows to be
// UTF-8 into the locale's character set, and in the "C" locale that fails for anything
// beyond ASCII; a UTF-8 locale for this thread makes the conversion an identity.
class Utf8NamesForThisThread {
 public:
  Utf8NamesForThisThread() {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"})
      if ((utf8_ = ::newlocale(LC_CTYPE_MASK, name, nullptr)) != nullptr) break;
    if (utf8_ != nullptr) previous_ = ::uselocale(utf8_);
  }
  ~Utf8NamesForThisThread() {
    if (utf8_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8NamesForThisThread(const Utf8NamesForThisThread&) = delete;
  Utf8NamesForThisThread& operator=(const Utf8NamesForThisThread&) = delete;

 private:
  locale_t utf8_ = nullptr;
  locale_t previous_ = nullptr;
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// An entry's relative path: its normal components joined by '/'.
struct RelPath {
  std::string text;
  bool has_parent_ref = false;  // a ".." component was seen
  std::string_view parent() const {
    auto slash = text.rfind('/');
    return slash == std::string::npos ? std::string_view{}
                                      : std::string_view(text).substr(0, slash);
  }
  std::string name() const {
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
  }
};

bool is_drive(std::string_view comp) {
  return comp.size() == 2 && comp[1] == ':' &&
         ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z'));
}

// Root, drive ("C:" in front), empty and "." components are dropped; ".." is dropped too but
// remembered.
RelPath normal_components(std::string_view name) {
  RelPath out;
  size_t pos = 0;
  for (bool first = true; pos <= name.size(); first = false) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view comp = name.substr(pos, end - pos);
    if (comp == "..") {
      out.has_parent_ref = true;
    } else if (!comp.empty() && comp != "." && !(first && is_drive(comp))) {
      if (!out.text.empty()) out.text += '/';
      out.text.append(comp);
    }
    pos = end + 1;
  }
  return out;
}

// The umask without changing it (reading it through umask() would race other threads).
std::optional<mode_t> current_umask() {
  auto status = fsx::read_file("/proc/self/status");
  if (!status) return std::nullopt;
  auto at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
}

// Why a directory could not be reached: where, and the system's text (or the refusal).
struct DirError {
  std::string path;
  std::string text;
  std::string full() const { return path + ": " + text; }
};
using DirResult = std::expected<int, DirError>;

// The destination directory. Every entry is written relative to directory descriptors
// opened from here without following links; a link on the way is followed only when it
// resolves inside the destination, so nothing lands outside it.
class Tree {
 public:
  // The path and the system's text stay apart: each archive format words the failure its way.
  static std::expected<Tree, DirError> open(const fs::path& root) {
    Tree t;
    t.root_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (t.root_.get() < 0) return std::unexpected(DirError{root.string(), fsx::error_text(errno)});
    char* canon = ::realpath(root.c_str(), nullptr);
    if (canon == nullptr) return std::unexpected(DirError{root.string(), fsx::error_text(errno)});
    t.canon_ = canon;
    std::free(canon);
    return t;
  }

  int root() const { return root_.get(); }

  // The directory at `rel` ("" is the root), creating missing ones when asked. The
  // descriptor stays owned by the tree and is valid until the next call.
  DirResult dir(std::string_view rel, bool create) {
    if (rel.empty()) return root_.get();
    if (cache_valid_ && rel == cached_rel_) return cached_.get();
    Fd cur;
    int at = root_.get();
    size_t pos = 0;
    while (pos < rel.size()) {
      size_t end = rel.find('/', pos);
      if (end == std::string_view::npos) end = rel.size();
      const std::string comp(rel.substr(pos, end - pos));
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(at, comp.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, comp.c_str(), 0777) != 0 && errno != EEXIST)
          return std::unexpected(DirError{path_of(rel.substr(0, end)), fsx::error_text(errno)});
        fd = ::openat(at, comp.c_str(), kFlags);
      }
      if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(at, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
          errno = err;
        } else {
          auto followed = follow_inside(rel.substr(0, end));
          if (!followed) return followed;
          fd = *followed;
        }
      }
      if (fd < 0)
        return std::unexpected(DirError{path_of(rel.substr(0, end)), fsx::error_text(errno)});
      cur.reset(fd);
      at = fd;
      pos = end + 1;
    }
    cached_ = std::move(cur);
    cached_rel_.assign(rel);
    cache_valid_ = true;
    return cached_.get();
  }

  // Called whenever a link is created or something is removed: the cached directory might
  // have been reached through a link that has just been replaced. The descriptor itself
  // stays open until the next lookup, as the caller may still be using it.
  void forget() { cache_valid_ = false; }

  std::string path_of(std::string_view rel) const {
    return rel.empty() ? canon_ : canon_ + "/" + std::string(rel);
  }

 private:
  DirResult follow_inside(std::string_view rel) {
    const std::string path = path_of(rel);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(DirError{path, fsx::error_text(errno)});
    std::string target = resolved;
    std::free(resolved);
    const bool inside = target == canon_ || canon_ == "/" ||
                        (target.size() > canon_.size() && target.starts_with(canon_) &&
                         target[canon_.size()] == '/');
    if (!inside)
      return std::unexpected(DirError{path, "leads outside the install directory, to " + target});
    int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(DirError{path, fsx::error_text(errno)});
    return fd;
  }

  Fd root_;
  std::string canon_;
  Fd cached_;
  std::string cached_rel_;
  bool cache_valid_ = false;
};

struct CopyError {
  bool reading;  // the archive failed, not the file system
  std::string text;
};

// Streams the current entry's data into `fd` block by block, straight from the
// decompressor's buffer. Sparse holes are skipped with a seek.
std::optional<CopyError> copy_data(archive* a, archive_entry* e, int fd, const Hooks& hooks) {
  la_int64_t pos = 0;
  for (;;) {
    if (hooks.stop.stop_requested()) return CopyError{false, kStopped};
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Reading data, a warning is a failed integrity check (a zip entry's CRC): an error.
    if (r != ARCHIVE_OK) return CopyError{true, archive_text(a)};
    if (offset != pos) {
      if (::lseek(fd, offset, SEEK_SET) < 0) return CopyError{false, fsx::error_text(errno)};
      pos = offset;
    }
    if (auto w = fsx::write_all(fd, {static_cast<const char*>(buf), size}); !w)
      return CopyError{false, w.error()};
    pos += static_cast<la_int64_t>(size);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos &&
      ::ftruncate(fd, archive_entry_size(e)) != 0)
    return CopyError{false, fsx::error_text(errno)};
  return std::nullopt;
}

// Makes room for a new non-directory at `name`: an existing file or link is replaced, an
// existing directory is an error.
bool remove_existing(Tree& tree, int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  tree.forget();
  return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// ---- tar -----------------------------------------------------------------------------------

struct DirFixup {
  std::string rel;
  mode_t mode;
  bool has_mtime;
  timespec mtime;
  size_t depth;
};

class TarUnpacker {
 public:
  TarUnpacker(archive* a, Tree& tree, const Hooks& hooks)
      : a_(a), tree_(tree), hooks_(hooks), umask_(current_umask()) {}

  Result<void> entry(archive_entry* e) {
    RelPath rel = normal_components(archive_entry_pathname(e));
    // ".." anywhere: skipped, as is an entry that names the destination itself.
    if (rel.has_parent_ref || rel.text.empty()) return {};

    const mode_t mode = archive_entry_perm(e) & 0777;
    timespec mtime{};
    const bool has_mtime = archive_entry_mtime_is_set(e) != 0;
    if (has_mtime) mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};

    if (archive_entry_filetype(e) == AE_IFDIR) {
      auto d = tree_.dir(rel.text, true);
      if (!d) return fail(d.error().full());
      // Mode and time are applied once everything below exists: a read-only directory must
      // still receive its files, and writing into a directory changes its time.
      size_t depth = static_cast<size_t>(std::count(rel.text.begin(), rel.text.end(), '/'));
      dirs_.push_back({rel.text, mode, has_mtime, mtime, depth});
      return {};
    }

    auto parent = tree_.dir(rel.parent(), true);
    if (!parent) return fail(parent.error().full());
    const std::string name = rel.name();
    const std::string shown = tree_.path_of(rel.text);

    if (const char* target = archive_entry_hardlink(e)) return hard_link(target, rel, *parent);

    if (archive_entry_filetype(e) == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      tree_.forget();  // a path through this name now leads elsewhere
      for (int attempt = 0;; ++attempt) {
        if (::symlinkat(target != nullptr ? target : "", *parent, name.c_str()) == 0) return {};
        if (errno != EEXIST || attempt > 0 || !remove_existing(tree_, *parent, name))
          return fail("failed to create link " + shown + ": " + fsx::error_text(errno));
      }
    }

    // Regular files, and every other kind as a regular file with whatever data it has.
    Fd out;
    for (int attempt = 0;; ++attempt) {
      out.reset(::openat(*parent, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.get() >= 0) break;
      if (errno != EEXIST || attempt > 0 || !remove_existing(tree_, *parent, name))
        return fail("failed to create " + shown + ": " + fsx::error_text(errno));
    }
    if (auto err = copy_data(a_, e, out.get(), hooks_)) {
      if (err->text == kStopped) return fail(kStopped);
      return fail((err->reading ? "failed to read " : "failed to write ") + shown + ": " +
                  err->text);
    }
    // The umask may have narrowed the mode given at creation; only then is a chmod needed.
    if ((!umask_ || (mode & *umask_) != 0) && ::fchmod(out.get(), mode) != 0)
      return fail("failed to set permissions of " + shown + ": " + fsx::error_text(errno));
    if (has_mtime) {
      const timespec times[2] = {mtime, mtime};
      if (::futimens(out.get(), times) != 0)
        return fail("failed to set modification time of " + shown + ": " + fsx::error_text(errno));
    }
    if (::close(out.release()) != 0)
      return fail("failed to write " + shown + ": " + fsx::error_text(errno));
    return {};
  }

  // Directory modes and times, deepest first so that a parent closed to writing or
  // searching does not stand in the way of its children.
  Result<void> finish() {
    std::stable_sort(dirs_.begin(), dirs_.end(),
                     [](const DirFixup& x, const DirFixup& y) { return x.depth > y.depth; });
    for (const DirFixup& d : dirs_) {
      auto fd = tree_.dir(d.rel, false);
      if (!fd) return fail(fd.error().full());
      const std::string shown = tree_.path_of(d.rel);
      if (::fchmod(*fd, d.mode) != 0)
        return fail("failed to set permissions of " + shown + ": " + fsx::error_text(errno));
      if (d.has_mtime) {
        const timespec times[2] = {d.mtime, d.mtime};
        if (::futimens(*fd, times) != 0)
          return fail("failed to set modification time of " + shown + ": " +
                      fsx::error_text(errno));
      }
    }
    return {};
  }

 private:
  // The target is a path in the archive, so it must name something already unpacked inside
  // the destination; an absolute or ".." target would reach beyond it.
  Result<void> hard_link(std::string_view target, const RelPath& rel, int parent) {
    const std::string shown = tree_.path_of(rel.text);
    RelPath to = normal_components(target);
    if (target.starts_with('/') || to.has_parent_ref || to.text.empty())
      return fail("hard link " + shown +
                  " points outside the install directory: " + std::string(target));
    // The link's own directory must stay open while the target's is looked up.
    Fd link_dir(::dup(parent));
    if (link_dir.get() < 0) return fail(shown + ": " + fsx::error_text(errno));
    auto from = tree_.dir(to.parent(), false);
    if (!from) return fail("hard link target of " + shown + ": " + from.error().full());
    const std::string name = rel.name(), from_name = to.name();
    for (int attempt = 0;; ++attempt) {
      if (::linkat(*from, from_name.c_str(), link_dir.get(), name.c_str(), 0) == 0) return {};
      if (errno != EEXIST || attempt > 0 || !remove_existing(tree_, link_dir.get(), name))
        return fail("failed to link " + shown + " to " + tree_.path_of(to.text) + ": " +
                    fsx::error_text(errno));
    }
  }

  archive* a_;
  Tree& tree_;
  const Hooks& hooks_;
  std::optional<mode_t> umask_;
  std::vector<DirFixup> dirs_;
};

Result<void> unpack_tar(int fd, Format format, const fs::path& dest, const Hooks& hooks) {
  const std::string outer =
      format == Format::tar_gz ? "tar.gz extraction failed: " : "tar.zst extraction failed: ";
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail(outer + "tar entries iteration failed: out of memory");
  archive_read_support_format_tar(a.get());
  if (format == Format::tar_gz) {
    archive_read_support_filter_gzip(a.get());
  } else if (archive_read_support_filter_zstd(a.get()) == ARCHIVE_FATAL) {
    return fail("zstd init failed: " + archive_text(a.get()));
  }
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK)
    return fail(outer + "tar entries iteration failed: " + archive_text(a.get()));

  auto tree = Tree::open(dest);
  if (!tree) return fail(outer + "tar entry unpack failed: " + tree.error().full());
  TarUnpacker unpacker(a.get(), *tree, hooks);
  for (;;) {
    if (hooks.stop.stop_requested()) return fail(kStopped);
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A name that could not be decoded is an unreadable entry, not one to drop silently.
    if (r < ARCHIVE_WARN || archive_entry_pathname(e) == nullptr)
      return fail(outer + "tar entry read failed: " + archive_text(a.get()));
    if (auto done = unpacker.entry(e); !done) {
      if (done.error() == kStopped) return fail(kStopped);
      return fail(outer + "tar entry unpack failed: " + done.error());
    }
    hooks.entry_done();
  }
  if (auto done = unpacker.finish(); !done)
    return fail(outer + "tar entry unpack failed: " + done.error());
  return {};
}

// ---- zip -----------------------------------------------------------------------------------

// A zip with no entries is its end record alone, which libarchive's seekable reader does not
// look for at offset 0.
bool is_empty_zip(int fd) {
  unsigned char eocd[22];
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::pread(fd, eocd, sizeof eocd, 0) != sizeof eocd) return false;
  auto le16 = [&](int at) { return eocd[at] | (eocd[at + 1] << 8); };
  return eocd[0] == 'P' && eocd[1] == 'K' && eocd[2] == 5 && eocd[3] == 6 && le16(8) == 0 &&
         le16(10) == 0 && st.st_size == 22 + le16(20);
}

Result<void> unpack_zip(int fd, const fs::path& dest, const Hooks& hooks) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail("Invalid zip: out of memory");
  // The seekable reader works from the central directory, as the zip format intends.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    if (is_empty_zip(fd)) return {};
    return fail("Invalid zip: " + archive_text(a.get()));
  }
  auto tree = Tree::open(dest);
  if (!tree) return fail("Failed to create dir " + dest.string() + ": " + tree.error().text);

  for (bool first = true;; first = false) {
    if (hooks.stop.stop_requested()) return fail(kStopped);
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // The first header read is where the central directory is taken in.
    if (r < ARCHIVE_WARN)
      return fail((first ? "Invalid zip: " : "Zip index error: ") + archive_text(a.get()));
    const char* raw_name = archive_entry_pathname(e);
    if (raw_name == nullptr) return fail("Zip index error: " + archive_text(a.get()));

    // The stored name up to its first NUL (a C string ends there), backslashes as separators.
    std::string name = raw_name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool is_dir = name.ends_with('/');
    RelPath rel = normal_components(name);
    const std::string shown = (dest / rel.text).string();

    if (is_dir) {
      if (auto d = tree->dir(rel.text, true); !d)
        return fail("Failed to create dir " + shown + ": " + d.error().text);
    } else {
      auto parent = tree->dir(rel.parent(), true);
      if (!parent) return fail("Failed to create parent dir: " + parent.error().text);
      // A name with no normal component names the destination itself, a directory.
      if (rel.text.empty())
        return fail("Failed to create file " + shown + ": " + fsx::error_text(EISDIR));
      // Default permissions: the stored mode is ignored, so nothing comes out executable.
      Fd out(::openat(*parent, rel.name().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (out.get() < 0)
        return fail("Failed to create file " + shown + ": " + fsx::error_text(errno));
      if (archive_entry_filetype(e) == AE_IFLNK) {
        // Links become ordinary files holding the link's target.
        const char* target = archive_entry_symlink(e);
        std::string_view text = target != nullptr ? target : "";
        if (auto w = fsx::write_all(out.get(), text); !w)
          return fail("Failed to extract file: " + w.error());
      } else if (auto err = copy_data(a.get(), e, out.get(), hooks)) {
        if (err->text == kStopped) return fail(kStopped);
        return fail("Failed to extract file: " + err->text);
      }
      if (::close(out.release()) != 0)
        return fail("Failed to extract file: " + fsx::error_text(errno));
    }
    hooks.entry_done();
  }
  return {};
}

}  // namespace

Result<void> unpack(int fd, Format format, const fs::path& dest, const Hooks& hooks) {
  Utf8NamesForThisThread utf8_names;
  if (format == Format::zip) return unpack_zip(fd, dest, hooks);
  return unpack_tar(fd, format, dest, hooks);
}

}  // namespace velmar::commands::unpack
