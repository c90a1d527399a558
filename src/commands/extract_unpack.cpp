#include "commands/extract_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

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
#include "support/user_files.hpp"

namespace velmar::commands::unpack {

namespace fs = std::filesystem;

namespace {

// Large reads keep the decompressors busy with few system calls.
constexpr size_t kReadBlock = 1 << 20;
constexpr size_t kDecodedBlock = 256 << 10;
// Counted against the free space for every created entry besides its data: its inode and
// its place in the directory.
constexpr std::uint64_t kEntryCost = 4096;

using fsx::Fd;
using user_files::TopLevel;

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

// One extraction's hooks, its free-space budget, and why it ended early if it did. A step
// that returns a failure after setting `abort` has no message of its own: the caller reports
// the abort instead.
class Run {
 public:
  explicit Run(const Hooks& hooks) : hooks(hooks) {}
  const Hooks& hooks;
  Abort abort = Abort::none;

  bool keep_going() {
    if (!hooks.stop.stop_requested()) return true;
    abort = Abort::stopped;
    return false;
  }

  // Whether `n` more bytes may be written on the file system of `fd`. The free space is
  // asked again only when what was left at the last asking is used up.
  bool reserve(int fd, std::uint64_t n) {
    if (n <= budget_) {
      budget_ -= n;
      return true;
    }
    const auto free = hooks.free_space ? hooks.free_space(fd) : std::nullopt;
    if (!free) return true;  // unknown: nothing to hold the release back with
    budget_ = *free > hooks.disk_floor ? *free - hooks.disk_floor : 0;
    if (n > budget_) {
      abort = Abort::no_space;
      return false;
    }
    budget_ -= n;
    return true;
  }

 private:
  std::uint64_t budget_ = 0;
};

// ---- entry paths ---------------------------------------------------------------------------

// An entry's relative path: its normal components joined by '/'.
struct RelPath {
  std::string text;
  bool has_parent_ref = false;  // a ".." component was seen
  bool too_deep = false;        // more than kMaxPathComponents; `text` holds the first ones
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
// remembered. Reading stops past the depth limit.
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

const std::string kTooDeep = "more than " + std::to_string(kMaxPathComponents) + " path components";

// ---- the destination -----------------------------------------------------------------------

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
  static std::expected<Tree, DirError> open(const fs::path& root) {
    Tree t;
    t.root_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (t.root_.get() < 0 || ::fstat(t.root_.get(), &st) != 0)
      return std::unexpected(DirError{root.string(), fsx::error_text(errno)});
    t.root_dev_ = st.st_dev;
    t.root_ino_ = st.st_ino;
    char* canon = ::realpath(root.c_str(), nullptr);
    if (canon == nullptr) return std::unexpected(DirError{root.string(), fsx::error_text(errno)});
    t.canon_ = canon;
    std::free(canon);
    return t;
  }

  // The directory at `rel` ("" is the root), creating missing ones when asked. The
  // descriptor stays owned by the tree and is valid until the next call. A path through a
  // reserved top-level name (user_files::top_level_kind) is refused, however it gets there.
  DirResult dir(std::string_view rel, bool create) {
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
      if (at_root && user_files::top_level_kind(comp) != TopLevel::any)
        return std::unexpected(DirError{path_of(rel.substr(0, end)), "reserved name", true});
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(at, comp.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, comp.c_str(), 0777) != 0 && errno != EEXIST)
          return std::unexpected(DirError{path_of(rel.substr(0, end)), fsx::error_text(errno)});
        fd = ::openat(at, comp.c_str(), kFlags);
      }
      bool followed = false;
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

  // Called whenever a link is created or something is removed: the cached directory might
  // have been reached through a link that has just been replaced. The descriptor itself
  // stays open until the next lookup, as the caller may still be using it.
  void forget() { cache_valid_ = false; }

  std::string path_of(std::string_view rel) const {
    return rel.empty() ? canon_ : canon_ + "/" + std::string(rel);
  }

 private:
  bool is_root(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
  }

  std::expected<int, DirError> follow_inside(std::string_view rel) {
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
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::string canon_;
  Fd cached_;
  std::string cached_rel_;
  bool cached_root_ = false;
  bool cache_valid_ = false;
};

// Whether an entry of this kind may be written at `name` in the directory `parent`: a
// reserved top-level name takes a regular file only, the run-time folder nothing at all.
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

struct CopyError {
  enum Kind { reading, writing, aborted };  // the archive failed, the disk did, or the run ended
  Kind kind;
  std::string text;
};

// Streams the current entry's data into `fd` block by block, straight from the
// decompressor's buffer. Sparse holes are skipped with a seek.
std::optional<CopyError> copy_data(archive* a, archive_entry* e, int fd, Run& run) {
  la_int64_t pos = 0;
  for (;;) {
    if (!run.keep_going()) return CopyError{CopyError::aborted, {}};
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Reading data, a warning is a failed integrity check (a zip entry's CRC): an error.
    if (r != ARCHIVE_OK) return CopyError{CopyError::reading, archive_text(a)};
    if (!run.reserve(fd, size)) return CopyError{CopyError::aborted, {}};
    if (offset != pos) {
      if (::lseek(fd, offset, SEEK_SET) < 0)
        return CopyError{CopyError::writing, fsx::error_text(errno)};
      pos = offset;
    }
    if (auto w = fsx::write_all(fd, {static_cast<const char*>(buf), size}); !w)
      return CopyError{CopyError::writing, w.error()};
    pos += static_cast<la_int64_t>(size);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos &&
      ::ftruncate(fd, archive_entry_size(e)) != 0)
    return CopyError{CopyError::writing, fsx::error_text(errno)};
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

// ---- compressed tar streams ----------------------------------------------------------------

// The tar stream inside a .tar.gz (its first gzip member) or a .tar.zst (every frame to the
// end of the file), decoded and checked to its very end: a damaged stream is an error even
// where it lies past the tar end marker.
class Decoded {
 public:
  virtual ~Decoded() = default;

  // The next decoded piece, valid until the next call; empty at the end of the stream.
  virtual Result<std::string_view> next() = 0;

  // Decodes the first piece ahead, so that input that is not this format at all fails
  // before the tar reader starts.
  Result<void> prime() {
    auto piece = next();
    if (!piece) return fail(piece.error());
    primed_ = *piece;
    return {};
  }

  static la_ssize_t read(archive* a, void* self, const void** buf) {
    auto* d = static_cast<Decoded*>(self);
    std::string_view piece;
    if (d->primed_) {
      piece = *d->primed_;
      d->primed_.reset();
    } else {
      auto next = d->next();
      if (!next) {
        d->read_failed_ = true;
        archive_set_error(a, EIO, "%s", next.error().c_str());
        return -1;
      }
      piece = *next;
    }
    *buf = piece.data();
    return static_cast<la_ssize_t>(piece.size());
  }

  // Whether decoding failed once the stream had started, while the tar reader read it.
  bool read_failed() const { return read_failed_; }

 protected:
  explicit Decoded(int fd) : fd_(fd), in_(kReadBlock), out_(kDecodedBlock) {}

  // More compressed bytes into in_; 0 at the end of the file.
  Result<size_t> fill() {
    for (;;) {
      ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(fsx::error_text(errno));
    }
  }

  // A decoding error. What was decoded before it is passed on first, and the error comes
  // with the next piece: the tar reader may not need to read that far, but the end of the
  // stream is always read.
  Result<std::string_view> failed(std::string error, size_t produced) {
    if (produced == 0) return fail(std::move(error));
    deferred_ = std::move(error);
    return std::string_view(out_.data(), produced);
  }
  std::optional<std::string> take_deferred() { return std::exchange(deferred_, std::nullopt); }

  int fd_;
  std::vector<char> in_, out_;
  bool input_ended_ = false;

 private:
  std::optional<std::string_view> primed_;
  std::optional<std::string> deferred_;
  bool read_failed_ = false;
};

class GzipStream final : public Decoded {
 public:
  explicit GzipStream(int fd) : Decoded(fd) {}
  ~GzipStream() override {
    if (ready_) ::inflateEnd(&z_);
  }

  Result<void> init() {
    // 16 + window bits: a gzip wrapper, whose CRC-32 and length zlib checks at its end.
    if (::inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return fail(z_.msg != nullptr ? z_.msg : "gzip decoder could not start");
    ready_ = true;
    return {};
  }

  Result<std::string_view> next() override {
    if (auto error = take_deferred()) return fail(std::move(*error));
    if (ended_) return std::string_view{};
    for (;;) {
      if (z_.avail_in == 0 && !input_ended_) {
        auto n = fill();
        if (!n) return fail(n.error());
        input_ended_ = *n == 0;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int r = ::inflate(&z_, Z_NO_FLUSH);
      const size_t produced = out_.size() - z_.avail_out;
      // One member is the stream; whatever follows it is not read.
      if (r == Z_STREAM_END) ended_ = true;
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        return failed(
            std::string("corrupt gzip stream: ") + (z_.msg != nullptr ? z_.msg : zError(r)),
            produced);
      if (produced > 0) return std::string_view(out_.data(), produced);
      if (ended_) return std::string_view{};
      if (z_.avail_in == 0 && input_ended_) return fail("unexpected end of the gzip stream");
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
};

class ZstdStream final : public Decoded {
 public:
  explicit ZstdStream(int fd) : Decoded(fd) {}
  ~ZstdStream() override { ::ZSTD_freeDStream(ds_); }

  Result<void> init() {
    ds_ = ::ZSTD_createDStream();
    if (ds_ == nullptr) return fail("out of memory");
    return {};
  }

  Result<std::string_view> next() override {
    if (auto error = take_deferred()) return fail(std::move(*error));
    for (;;) {
      if (in_buf_.pos == in_buf_.size && !input_ended_) {
        auto n = fill();
        if (!n) return fail(n.error());
        input_ended_ = *n == 0;
        in_buf_ = {in_.data(), *n, 0};
      }
      // The last frame ended exactly where the file ends.
      if (in_buf_.pos == in_buf_.size && input_ended_ && last_ == 0) return std::string_view{};
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t r = ::ZSTD_decompressStream(ds_, &out, &in_buf_);
      if (::ZSTD_isError(r))
        return failed(std::string("corrupt zstd stream: ") + ::ZSTD_getErrorName(r), out.pos);
      last_ = r;
      if (out.pos > 0) return std::string_view(out_.data(), out.pos);
      if (in_buf_.pos == in_buf_.size && input_ended_) {
        if (r == 0) return std::string_view{};
        return fail("unexpected end of the zstd stream");
      }
    }
  }

 private:
  ZSTD_DStream* ds_ = nullptr;
  ZSTD_inBuffer in_buf_{nullptr, 0, 0};
  size_t last_ = 1;  // 0 once a frame is complete and flushed; nothing read yet is not
};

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
  TarUnpacker(archive* a, Tree& tree, Run& run)
      : a_(a), tree_(tree), run_(run), umask_(fsx::current_umask()) {}

  Result<void> entry(archive_entry* e) {
    RelPath rel = normal_components(archive_entry_pathname(e));
    if (rel.too_deep) return fail(tree_.path_of(rel.text) + "/…: " + kTooDeep);
    // ".." anywhere: skipped, as is an entry that names the destination itself.
    if (rel.has_parent_ref || rel.text.empty()) return {};

    const mode_t mode = archive_entry_perm(e) & 0777;
    timespec mtime{};
    const bool has_mtime = archive_entry_mtime_is_set(e) != 0;
    if (has_mtime) mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};

    if (archive_entry_filetype(e) == AE_IFDIR) {
      auto d = tree_.dir(rel.text, true);
      if (!d) return d.error().reserved ? Result<void>{} : fail(d.error().full());
      // The destination itself, reached through a link: its mode is not the archive's.
      if (d->root) return {};
      if (!run_.reserve(d->fd, kEntryCost)) return fail({});
      // Mode and time are applied once everything below exists: a read-only directory must
      // still receive its files, and writing into a directory changes its time.
      size_t depth = static_cast<size_t>(std::count(rel.text.begin(), rel.text.end(), '/'));
      dirs_.push_back({rel.text, mode, has_mtime, mtime, depth});
      return {};
    }

    auto parent = tree_.dir(rel.parent(), true);
    if (!parent) return parent.error().reserved ? Result<void>{} : fail(parent.error().full());
    const std::string name = rel.name();
    const char* hard_target = archive_entry_hardlink(e);
    const bool regular = archive_entry_filetype(e) == AE_IFREG && hard_target == nullptr;
    if (!allowed_at(*parent, name, regular)) return {};
    if (!run_.reserve(parent->fd, kEntryCost)) return fail({});
    const std::string shown = tree_.path_of(rel.text);

    if (hard_target != nullptr) return hard_link(hard_target, rel, parent->fd);

    if (archive_entry_filetype(e) == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      tree_.forget();  // a path through this name now leads elsewhere
      for (int attempt = 0;; ++attempt) {
        if (::symlinkat(target != nullptr ? target : "", parent->fd, name.c_str()) == 0) return {};
        if (errno != EEXIST || attempt > 0 || !remove_existing(tree_, parent->fd, name))
          return fail("failed to create link " + shown + ": " + fsx::error_text(errno));
      }
    }

    // Regular files, and every other kind as a regular file with whatever data it has.
    Fd out;
    for (int attempt = 0;; ++attempt) {
      out.reset(::openat(parent->fd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.get() >= 0) break;
      if (errno != EEXIST || attempt > 0 || !remove_existing(tree_, parent->fd, name))
        return fail("failed to create " + shown + ": " + fsx::error_text(errno));
    }
    if (auto err = copy_data(a_, e, out.get(), run_)) {
      if (err->kind == CopyError::aborted) return fail({});
      return fail((err->kind == CopyError::reading ? "failed to read " : "failed to write ") +
                  shown + ": " + err->text);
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
      if (!run_.keep_going()) return fail({});
      auto fd = tree_.dir(d.rel, false);
      if (!fd) {
        if (fd.error().reserved) continue;
        return fail(fd.error().full());
      }
      // A later entry may have turned the path into a link to the destination itself.
      if (fd->root) continue;
      const std::string shown = tree_.path_of(d.rel);
      if (::fchmod(fd->fd, d.mode) != 0)
        return fail("failed to set permissions of " + shown + ": " + fsx::error_text(errno));
      if (d.has_mtime) {
        const timespec times[2] = {d.mtime, d.mtime};
        if (::futimens(fd->fd, times) != 0)
          return fail("failed to set modification time of " + shown + ": " +
                      fsx::error_text(errno));
      }
      if (run_.hooks.dir_done) run_.hooks.dir_done();
    }
    return {};
  }

 private:
  // The target is a path in the archive, so it must name something already unpacked inside
  // the destination; an absolute or ".." target would reach beyond it.
  Result<void> hard_link(std::string_view target, const RelPath& rel, int parent) {
    const std::string shown = tree_.path_of(rel.text);
    RelPath to = normal_components(target);
    if (target.starts_with('/') || to.has_parent_ref || to.text.empty() || to.too_deep)
      return fail("hard link " + shown +
                  " points outside the install directory: " + std::string(target));
    // The link's own directory must stay open while the target's is looked up.
    Fd link_dir(::dup(parent));
    if (link_dir.get() < 0) return fail(shown + ": " + fsx::error_text(errno));
    auto from = tree_.dir(to.parent(), false);
    if (!from) return fail("hard link target of " + shown + ": " + from.error().full());
    const std::string name = rel.name(), from_name = to.name();
    for (int attempt = 0;; ++attempt) {
      if (::linkat(from->fd, from_name.c_str(), link_dir.get(), name.c_str(), 0) == 0) return {};
      if (errno != EEXIST || attempt > 0 || !remove_existing(tree_, link_dir.get(), name))
        return fail("failed to link " + shown + " to " + tree_.path_of(to.text) + ": " +
                    fsx::error_text(errno));
    }
  }

  archive* a_;
  Tree& tree_;
  Run& run_;
  std::optional<mode_t> umask_;
  std::vector<DirFixup> dirs_;
};

Result<std::unique_ptr<Decoded>> open_decoded(int fd, Format format, const std::string& outer) {
  if (format == Format::tar_gz) {
    auto gz = std::make_unique<GzipStream>(fd);
    if (auto r = gz->init(); !r) return fail(outer + "tar entries iteration failed: " + r.error());
    return gz;
  }
  auto zst = std::make_unique<ZstdStream>(fd);
  if (auto r = zst->init(); !r) return fail("zstd init failed: " + r.error());
  return zst;
}

Result<void> unpack_tar(int fd, Format format, const fs::path& dest, Run& run) {
  const std::string outer =
      format == Format::tar_gz ? "tar.gz extraction failed: " : "tar.zst extraction failed: ";
  auto stream = open_decoded(fd, format, outer);
  if (!stream) return fail(stream.error());
  if (auto first = (*stream)->prime(); !first)
    return fail(outer + "tar entries iteration failed: " + first.error());
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail(outer + "tar entries iteration failed: out of memory");
  archive_read_support_format_tar(a.get());
  // The reader reads ahead as it opens: a stream that fails there has started all the same.
  if (archive_read_open(a.get(), stream->get(), nullptr, &Decoded::read, nullptr) != ARCHIVE_OK)
    return fail(
        outer +
        ((*stream)->read_failed() ? "tar entry read failed: " : "tar entries iteration failed: ") +
        archive_text(a.get()));

  auto tree = Tree::open(dest);
  if (!tree) return fail(outer + "tar entry unpack failed: " + tree.error().full());
  TarUnpacker unpacker(a.get(), *tree, run);
  for (;;) {
    if (!run.keep_going()) return fail({});
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A name that could not be decoded is an unreadable entry, not one to drop silently.
    if (r < ARCHIVE_WARN || archive_entry_pathname(e) == nullptr)
      return fail(outer + "tar entry read failed: " + archive_text(a.get()));
    if (auto done = unpacker.entry(e); !done)
      return fail(outer + "tar entry unpack failed: " + done.error());
    run.hooks.entry_done();
  }
  if (auto done = unpacker.finish(); !done)
    return fail(outer + "tar entry unpack failed: " + done.error());
  // The tar reader stops at the end marker; the compressed stream is read on to its end so
  // that its checksum is checked too.
  for (;;) {
    if (!run.keep_going()) return fail({});
    auto piece = (*stream)->next();
    if (!piece) return fail(outer + "tar entry read failed: " + piece.error());
    if (piece->empty()) return {};
  }
}

// ---- zip -----------------------------------------------------------------------------------

std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// How many entries the zip's central directory declares: the count in its end record (the
// Zip64 one when there is one), found the way the zip reader finds it, searching back from
// the end of the file for the last record that describes a single-volume archive.
std::optional<std::uint64_t> declared_entries(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const off_t tail_size = std::min<off_t>(st.st_size, 22 + 0xFFFF);
  const off_t tail_at = st.st_size - tail_size;
  std::vector<unsigned char> tail(static_cast<size_t>(tail_size));
  if (fsx::read_at(fd, tail.data(), tail.size(), tail_at) != tail.size()) return std::nullopt;
  for (off_t i = tail_size - 22; i >= 0; --i) {
    const unsigned char* p = tail.data() + i;
    if (le(p, 4) != 0x06054b50) continue;
    const std::uint64_t cd_end = std::uint64_t{le(p + 16, 4)} + le(p + 12, 4);
    if (le(p + 4, 2) != 0 || le(p + 6, 2) != 0 || le(p + 8, 2) != le(p + 10, 2) ||
        cd_end > static_cast<std::uint64_t>(tail_at + i))
      continue;
    if (i >= 20 && le(p - 20, 4) == 0x07064b50) {
      unsigned char z64[40];
      const std::uint64_t at =
          std::uint64_t{le(p - 20 + 8, 4)} | (std::uint64_t{le(p - 20 + 12, 4)} << 32);
      if (at + sizeof z64 <= static_cast<std::uint64_t>(st.st_size) &&
          fsx::read_at(fd, z64, sizeof z64, static_cast<off_t>(at)) == sizeof z64 &&
          le(z64, 4) == 0x06064b50)
        return std::uint64_t{le(z64 + 32, 4)} | (std::uint64_t{le(z64 + 36, 4)} << 32);
    }
    return le(p + 10, 2);
  }
  return std::nullopt;
}

// A zip with no entries is its end record alone, which libarchive's seekable reader does not
// look for at offset 0.
bool is_empty_zip(int fd) {
  unsigned char eocd[22];
  struct stat st {};
  if (::fstat(fd, &st) != 0 || fsx::read_at(fd, eocd, sizeof eocd, 0) != sizeof eocd) return false;
  return le(eocd, 4) == 0x06054b50 && le(eocd + 8, 2) == 0 && le(eocd + 10, 2) == 0 &&
         st.st_size == 22 + le(eocd + 20, 2);
}

Result<void> unpack_zip(int fd, const fs::path& dest, Run& run) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail("Invalid zip: out of memory");
  // The seekable reader works from the central directory, as the zip format intends.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    if (is_empty_zip(fd)) return {};
    return fail("Invalid zip: " + archive_text(a.get()));
  }
  // Every entry the directory lists must come out: the reader passes over entries that
  // share their data with another, which would install a release with files missing.
  const auto declared = declared_entries(fd);
  if (!declared) return fail("Invalid zip: no end of central directory record");
  auto tree = Tree::open(dest);
  if (!tree) return fail("Failed to create dir " + dest.string() + ": " + tree.error().text);

  std::uint64_t seen = 0;
  for (bool first = true;; first = false) {
    if (!run.keep_going()) return fail({});
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // The first header read is where the central directory is taken in.
    if (r < ARCHIVE_WARN)
      return fail((first ? "Invalid zip: " : "Zip index error: ") + archive_text(a.get()));
    const char* raw_name = archive_entry_pathname(e);
    if (raw_name == nullptr) return fail("Zip index error: " + archive_text(a.get()));
    ++seen;

    // The stored name up to its first NUL (a C string ends there), backslashes as separators.
    std::string name = raw_name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool is_dir = name.ends_with('/');
    RelPath rel = normal_components(name);
    const std::string shown = (dest / rel.text).string();
    if (rel.too_deep) {
      if (is_dir) return fail("Failed to create dir " + shown + "/…: " + kTooDeep);
      return fail("Failed to create parent dir: " + shown + "/…: " + kTooDeep);
    }

    if (is_dir) {
      if (auto d = tree->dir(rel.text, true); !d && !d.error().reserved)
        return fail("Failed to create dir " + shown + ": " + d.error().text);
    } else if (auto parent = tree->dir(rel.parent(), true); !parent) {
      if (!parent.error().reserved)
        return fail("Failed to create parent dir: " + parent.error().text);
    } else if (rel.text.empty()) {
      // A name with no normal component names the destination itself, a directory.
      return fail("Failed to create file " + shown + ": " + fsx::error_text(EISDIR));
    } else if (allowed_at(*parent, rel.name(), archive_entry_filetype(e) == AE_IFREG)) {
      if (!run.reserve(parent->fd, kEntryCost)) return fail({});
      // Default permissions: the stored mode is ignored, so nothing comes out executable.
      Fd out(::openat(parent->fd, rel.name().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (out.get() < 0)
        return fail("Failed to create file " + shown + ": " + fsx::error_text(errno));
      if (archive_entry_filetype(e) == AE_IFLNK) {
        // Links become ordinary files holding the link's target.
        const char* target = archive_entry_symlink(e);
        std::string_view text = target != nullptr ? target : "";
        if (!run.reserve(out.get(), text.size())) return fail({});
        if (auto w = fsx::write_all(out.get(), text); !w)
          return fail("Failed to extract file: " + w.error());
      } else if (auto err = copy_data(a.get(), e, out.get(), run)) {
        if (err->kind == CopyError::aborted) return fail({});
        return fail("Failed to extract file: " + err->text);
      }
      if (::close(out.release()) != 0)
        return fail("Failed to extract file: " + fsx::error_text(errno));
    }
    run.hooks.entry_done();
  }
  if (seen != *declared)
    return fail("Invalid zip: the central directory lists " + std::to_string(*declared) +
                " entries, but " + std::to_string(seen) + " could be read");
  return {};
}

}  // namespace

std::expected<void, Failure> unpack(int fd, Format format, const fs::path& dest,
                                    const Hooks& hooks) {
  Utf8NamesForThisThread utf8_names;
  Run run(hooks);
  auto done = format == Format::zip ? unpack_zip(fd, dest, run) : unpack_tar(fd, format, dest, run);
  if (done) return {};
  if (run.abort != Abort::none) return std::unexpected(Failure{run.abort, {}});
  return std::unexpected(Failure{Abort::none, done.error()});
}

}  // namespace velmar::commands::unpack
