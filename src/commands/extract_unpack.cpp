#include "commands/extract_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/extract_stream.hpp"
#include "commands/extract_tree.hpp"
#include "support/fs.hpp"

namespace velmar::commands::unpack {

namespace fs = std::filesystem;

namespace {

// Counted against the free space for every created entry besides its data: its inode and
// its place in the directory.
constexpr std::uint64_t kEntryCost = 4096;

using fsx::Fd;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Every step returns its failure as a value: an archive failure with its text, or the
// reason the run ended early, which has no text of its own.
using Step = std::expected<void, Failure>;

std::unexpected<Failure> broken(std::string text) {
  return std::unexpected(Failure{Abort::none, std::move(text)});
}

std::unexpected<Failure> ended(Abort why) {
  return std::unexpected(Failure{why, {}});
}

// Puts the caller's context in front of an archive failure's text; an early end passes as it is.
std::unexpected<Failure> wrap(std::string_view context, Failure f) {
  if (f.abort == Abort::none) f.text.insert(0, context);
  return std::unexpected(std::move(f));
}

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

// One extraction's hooks and its free-space budget.
class Run {
 public:
  explicit Run(const Hooks& hooks) : hooks(hooks) {}
  const Hooks& hooks;

  Step keep_going() const {
    if (hooks.stop.stop_requested()) return ended(Abort::stopped);
    return {};
  }

  // Counts the name of one more entry against the limit for all of them.
  Step count_name(std::string_view name) {
    names_ += name.size();
    if (names_ <= hooks.max_name_bytes) return {};
    return broken("the entry names take more than " + std::to_string(hooks.max_name_bytes) +
                  " bytes");
  }

  // Whether `n` more bytes may be written on the file system of `fd`. The free space is
  // asked again only when what was left at the last asking is used up.
  Step reserve(int fd, std::uint64_t n) {
    if (n <= budget_) {
      budget_ -= n;
      return {};
    }
    const auto free = hooks.free_space ? hooks.free_space(fd) : std::nullopt;
    if (!free) return {};  // unknown: nothing to hold the release back with
    budget_ = *free > hooks.disk_floor ? *free - hooks.disk_floor : 0;
    if (n > budget_) return ended(Abort::no_space);
    budget_ -= n;
    return {};
  }

 private:
  std::uint64_t budget_ = 0;
  std::uint64_t names_ = 0;
};

// How a format words a failed read of the archive and a failed write to the disk.
struct CopyWords {
  std::string reading;
  std::string writing;
};

// Streams the current entry's data into `fd` block by block, straight from the
// decompressor's buffer. Sparse holes are skipped with a seek.
Step copy_data(archive* a, archive_entry* e, int fd, Run& run, const CopyWords& words) {
  la_int64_t pos = 0;
  for (;;) {
    if (auto go = run.keep_going(); !go) return go;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Reading data, a warning is a failed integrity check (a zip entry's CRC): an error.
    if (r != ARCHIVE_OK) return broken(words.reading + archive_text(a));
    if (auto room = run.reserve(fd, size); !room) return room;
    if (offset != pos) {
      if (::lseek(fd, offset, SEEK_SET) < 0) return broken(words.writing + fsx::error_text(errno));
      pos = offset;
    }
    if (auto w = fsx::write_all(fd, {static_cast<const char*>(buf), size}); !w)
      return broken(words.writing + w.error());
    pos += static_cast<la_int64_t>(size);
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos &&
      ::ftruncate(fd, archive_entry_size(e)) != 0)
    return broken(words.writing + fsx::error_text(errno));
  return {};
}

// Applies the directory modes recorded while unpacking.
Step apply_dir_modes(const DirModes& modes, Tree& tree, Run& run) {
  return modes.visit([&](std::string_view rel, const DirModes::Mode& m) -> Step {
    if (auto go = run.keep_going(); !go) return go;
    auto fd = tree.dir(rel, false);
    if (!fd) return fd.error().reserved ? Step{} : broken(fd.error().full());
    // A later entry may have turned the path into a link to the destination itself.
    if (fd->root) return {};
    const std::string shown = tree.path_of(rel);
    if (::fchmod(fd->fd, m.mode) != 0)
      return broken("failed to set permissions of " + shown + ": " + fsx::error_text(errno));
    if (m.has_mtime) {
      const timespec times[2] = {m.mtime, m.mtime};
      if (::futimens(fd->fd, times) != 0)
        return broken("failed to set modification time of " + shown + ": " +
                      fsx::error_text(errno));
    }
    if (run.hooks.dir_done) run.hooks.dir_done();
    return {};
  });
}

// ---- tar -----------------------------------------------------------------------------------

class TarUnpacker {
 public:
  TarUnpacker(archive* a, Tree& tree, Run& run)
      : a_(a),
        tree_(tree),
        run_(run),
        umask_(fsx::current_umask()),
        dir_modes_(run.hooks.max_dir_bytes) {}

  Step entry(archive_entry* e) {
    RelPath rel = normal_components(archive_entry_pathname(e));
    if (rel.too_deep) return broken(tree_.path_of(rel.text) + "/…: " + kTooDeep);
    // ".." anywhere: skipped, as is an entry that names the destination itself.
    if (rel.has_parent_ref || rel.text.empty()) return {};

    const mode_t mode = archive_entry_perm(e) & 0777;
    timespec mtime{};
    const bool has_mtime = archive_entry_mtime_is_set(e) != 0;
    if (has_mtime) mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};

    if (archive_entry_filetype(e) == AE_IFDIR) {
      auto d = tree_.dir(rel.text, true);
      if (!d) return d.error().reserved ? Step{} : broken(d.error().full());
      // The destination itself, reached through a link: its mode is not the archive's.
      if (d->root) return {};
      if (auto room = run_.reserve(d->fd, kEntryCost); !room) return room;
      if (auto kept = dir_modes_.record(rel.text, {mode, has_mtime, mtime}); !kept)
        return broken(tree_.path_of(rel.text) + ": " + kept.error());
      return {};
    }

    auto parent = tree_.dir(rel.parent(), true);
    if (!parent) return parent.error().reserved ? Step{} : broken(parent.error().full());
    const std::string name = rel.name();
    const char* hard_target = archive_entry_hardlink(e);
    const bool regular = archive_entry_filetype(e) == AE_IFREG && hard_target == nullptr;
    if (!allowed_at(*parent, name, regular)) return {};
    if (auto room = run_.reserve(parent->fd, kEntryCost); !room) return room;
    const std::string shown = tree_.path_of(rel.text);

    if (hard_target != nullptr) return hard_link(hard_target, rel, parent->fd);

    if (archive_entry_filetype(e) == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      tree_.forget();  // a path through this name now leads elsewhere
      for (int attempt = 0;; ++attempt) {
        if (::symlinkat(target != nullptr ? target : "", parent->fd, name.c_str()) == 0) return {};
        const int err = errno;
        if (err != EEXIST || attempt > 0)
          return broken("failed to create link " + shown + ": " + fsx::error_text(err));
        if (auto cleared = remove_existing(tree_, parent->fd, name); !cleared)
          return broken("failed to create link " + shown + ": " + cleared.error());
      }
    }

    // Regular files, and every other kind as a regular file with whatever data it has.
    const mode_t file_mode = file_mode_at(*parent, name, mode);
    Fd out;
    for (int attempt = 0;; ++attempt) {
      out.reset(::openat(parent->fd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
      if (out.get() >= 0) break;
      const int err = errno;
      if (err != EEXIST || attempt > 0)
        return broken("failed to create " + shown + ": " + fsx::error_text(err));
      if (auto cleared = remove_existing(tree_, parent->fd, name); !cleared)
        return broken("failed to create " + shown + ": " + cleared.error());
    }
    const CopyWords words{"failed to read " + shown + ": ", "failed to write " + shown + ": "};
    if (auto copied = copy_data(a_, e, out.get(), run_, words); !copied) return copied;
    // The umask may have narrowed the mode given at creation; only then is a chmod needed.
    if ((!umask_ || (file_mode & *umask_) != 0) && ::fchmod(out.get(), file_mode) != 0)
      return broken("failed to set permissions of " + shown + ": " + fsx::error_text(errno));
    if (has_mtime) {
      const timespec times[2] = {mtime, mtime};
      if (::futimens(out.get(), times) != 0)
        return broken("failed to set modification time of " + shown + ": " +
                      fsx::error_text(errno));
    }
    if (::close(out.release()) != 0)
      return broken("failed to write " + shown + ": " + fsx::error_text(errno));
    return {};
  }

  // Directory modes and times, once every entry is written.
  Step finish() { return apply_dir_modes(dir_modes_, tree_, run_); }

 private:
  // The target is a path in the archive, so it must name something already unpacked inside
  // the destination; an absolute or ".." target would reach beyond it.
  Step hard_link(std::string_view target, const RelPath& rel, int parent) {
    const std::string shown = tree_.path_of(rel.text);
    RelPath to = normal_components(target);
    if (target.starts_with('/') || to.has_parent_ref || to.text.empty() || to.too_deep)
      return broken("hard link " + shown +
                    " points outside the install directory: " + std::string(target));
    // The link's own directory must stay open while the target's is looked up.
    Fd link_dir(::dup(parent));
    if (link_dir.get() < 0) return broken(shown + ": " + fsx::error_text(errno));
    auto from = tree_.dir(to.parent(), false);
    if (!from) return broken("hard link target of " + shown + ": " + from.error().full());
    const std::string name = rel.name(), from_name = to.name();
    const std::string words = "failed to link " + shown + " to " + tree_.path_of(to.text) + ": ";
    for (int attempt = 0;; ++attempt) {
      if (::linkat(from->fd, from_name.c_str(), link_dir.get(), name.c_str(), 0) == 0) return {};
      const int err = errno;
      if (err != EEXIST || attempt > 0) return broken(words + fsx::error_text(err));
      if (auto cleared = remove_existing(tree_, link_dir.get(), name); !cleared)
        return broken(words + cleared.error());
    }
  }

  archive* a_;
  Tree& tree_;
  Run& run_;
  std::optional<mode_t> umask_;
  DirModes dir_modes_;
};

// The decoded stream as the tar reader's input. A decoding failure while the reader reads
// is kept apart from one of the tar format itself: the two are worded differently.
struct TarInput {
  Decoded* stream;
  bool read_failed = false;

  static la_ssize_t read(archive* a, void* self, const void** buf) {
    auto* in = static_cast<TarInput*>(self);
    auto piece = in->stream->take();
    if (!piece) {
      in->read_failed = true;
      archive_set_error(a, EIO, "%s", piece.error().c_str());
      return -1;
    }
    *buf = piece->data();
    return static_cast<la_ssize_t>(piece->size());
  }
};

Step unpack_tar(int fd, Format format, const fs::path& dest, Run& run) {
  const std::string outer =
      format == Format::tar_gz ? "tar.gz extraction failed: " : "tar.zst extraction failed: ";
  const std::string iteration = outer + "tar entries iteration failed: ";
  const std::string reading = outer + "tar entry read failed: ";
  const std::string unpacking = outer + "tar entry unpack failed: ";

  auto stream = format == Format::tar_gz ? open_gzip(fd) : open_zstd(fd);
  if (!stream)
    return broken((format == Format::tar_gz ? iteration : "zstd init failed: ") + stream.error());
  *stream = decode_ahead(std::move(*stream));
  if (auto first = (*stream)->prime(); !first) return broken(iteration + first.error());
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return broken(iteration + "out of memory");
  archive_read_support_format_tar(a.get());
  TarInput input{stream->get()};
  // The reader reads ahead as it opens: a stream that fails there has started all the same.
  if (archive_read_open(a.get(), &input, nullptr, &TarInput::read, nullptr) != ARCHIVE_OK)
    return broken((input.read_failed ? reading : iteration) + archive_text(a.get()));

  auto tree = Tree::open(dest);
  if (!tree) return broken(unpacking + tree.error().full());
  TarUnpacker unpacker(a.get(), *tree, run);
  for (;;) {
    if (auto go = run.keep_going(); !go) return go;
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A name that could not be decoded is an unreadable entry, not one to drop silently.
    if (r < ARCHIVE_WARN || archive_entry_pathname(e) == nullptr)
      return broken(reading + archive_text(a.get()));
    if (auto counted = run.count_name(archive_entry_pathname(e)); !counted)
      return wrap(reading, std::move(counted.error()));
    if (auto done = unpacker.entry(e); !done) return wrap(unpacking, std::move(done.error()));
    run.hooks.entry_done();
  }
  if (auto done = unpacker.finish(); !done) return wrap(unpacking, std::move(done.error()));
  // The tar reader stops at the end marker; the compressed stream is read on to its end so
  // that its checksum is checked too.
  for (;;) {
    if (auto go = run.keep_going(); !go) return go;
    auto piece = (*stream)->next();
    if (!piece) return broken(reading + piece.error());
    if (piece->empty()) return {};
  }
}

// ---- zip -----------------------------------------------------------------------------------

std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Where the zip's central directory lies and how many entries it declares: from its end
// record (the Zip64 one when there is one), found the way the zip reader finds it, searching
// back from the end of the file for the last record that describes a single-volume archive.
struct CentralDir {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

std::uint64_t le64(const unsigned char* p) {
  return std::uint64_t{le(p, 4)} | (std::uint64_t{le(p + 4, 4)} << 32);
}

std::optional<CentralDir> central_dir(int fd) {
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
      unsigned char z64[56];
      const std::uint64_t at = le64(p - 20 + 8);
      if (at + sizeof z64 <= static_cast<std::uint64_t>(st.st_size) &&
          fsx::read_at(fd, z64, sizeof z64, static_cast<off_t>(at)) == sizeof z64 &&
          le(z64, 4) == 0x06064b50)
        return CentralDir{le64(z64 + 32), le64(z64 + 48), le64(z64 + 40)};
    }
    return CentralDir{le(p + 10, 2), le(p + 16, 4), le(p + 12, 4)};
  }
  return std::nullopt;
}

// The mode stored for each entry made on a Unix system (the only ones that store one), by
// stored name up to its first NUL, in the order of the central directory: a name given twice
// gets its modes in turn. Entries made elsewhere hold none.
class StoredModes {
 public:
  // A central directory larger than this is not read for modes; its entries get the default.
  static constexpr std::uint64_t kMaxDirBytes = std::uint64_t{64} << 20;

  static StoredModes read(int fd, const CentralDir& cd) {
    StoredModes out;
    if (cd.size > kMaxDirBytes) return out;
    std::vector<unsigned char> dir(static_cast<size_t>(cd.size));
    if (fsx::read_at(fd, dir.data(), dir.size(), static_cast<off_t>(cd.offset)) != dir.size())
      return out;
    constexpr int kUnix = 3;
    for (size_t pos = 0; pos + 46 <= dir.size();) {
      const unsigned char* p = dir.data() + pos;
      if (le(p, 4) != 0x02014b50) break;
      const size_t name_len = le(p + 28, 2);
      const size_t record = 46 + name_len + le(p + 30, 2) + le(p + 32, 2);
      if (pos + record > dir.size()) break;
      std::string name(reinterpret_cast<const char*>(p + 46), name_len);
      name.resize(std::min(name.size(), name.find('\0')));
      const mode_t mode = static_cast<mode_t>(le(p + 38, 4) >> 16);
      // A Unix entry whose mode has no file type stored no mode at all.
      std::optional<mode_t> stored;
      if (p[5] == kUnix && (mode & S_IFMT) != 0) stored = mode;
      out.modes_[std::move(name)].push_back(stored);
      pos += record;
    }
    return out;
  }

  // The next stored mode for an entry of this name.
  std::optional<mode_t> take(const std::string& name) {
    auto it = modes_.find(name);
    if (it == modes_.end() || it->second.empty()) return std::nullopt;
    const auto mode = it->second.front();
    it->second.pop_front();
    return mode;
  }

 private:
  std::unordered_map<std::string, std::deque<std::optional<mode_t>>> modes_;
};

// A zip with no entries is its end record alone, which libarchive's seekable reader does not
// look for at offset 0.
bool is_empty_zip(int fd) {
  unsigned char eocd[22];
  struct stat st {};
  if (::fstat(fd, &st) != 0 || fsx::read_at(fd, eocd, sizeof eocd, 0) != sizeof eocd) return false;
  return le(eocd, 4) == 0x06054b50 && le(eocd + 8, 2) == 0 && le(eocd + 10, 2) == 0 &&
         st.st_size == 22 + le(eocd + 20, 2);
}

// Whether a zip's stored permission bits are applied. On macOS the application bundle holds
// the launcher's executable copy; elsewhere the release's own files must be runnable.
#if defined(__linux__)
constexpr bool kZipModes = true;
#else
constexpr bool kZipModes = false;
#endif

// One zip entry that is not a directory, at `rel` below `parent`, with the permission bits
// stored for it, if any (never setuid, setgid or sticky).
Step zip_file(archive* a, archive_entry* e, const Dir& parent, const RelPath& rel,
              const std::string& shown, std::optional<mode_t> stored, Run& run) {
  if (auto room = run.reserve(parent.fd, kEntryCost); !room) return room;
  const bool link = archive_entry_filetype(e) == AE_IFLNK;
  // Links are written as ordinary files, with the default permissions like entries that
  // store none.
  if (link) stored.reset();
  const std::string name = rel.name();
  const mode_t mode = file_mode_at(parent, name, stored ? *stored & 0777 : 0666);
  const bool set_mode = stored || mode != 0666;
  Fd out(::openat(parent.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  mode));
  if (out.get() < 0)
    return broken("Failed to create file " + shown + ": " + fsx::error_text(errno));
  const CopyWords words{"Failed to extract file: ", "Failed to extract file: "};
  if (link) {
    // Links become ordinary files holding the link's target.
    const char* target = archive_entry_symlink(e);
    std::string_view text = target != nullptr ? target : "";
    if (auto room = run.reserve(out.get(), text.size()); !room) return room;
    if (auto w = fsx::write_all(out.get(), text); !w) return broken(words.writing + w.error());
  } else if (auto copied = copy_data(a, e, out.get(), run, words); !copied) {
    return copied;
  }
  // An existing file keeps its mode through O_TRUNC, and the umask narrows a new one.
  if (set_mode && ::fchmod(out.get(), mode) != 0)
    return broken("Failed to extract file: " + shown + ": " + fsx::error_text(errno));
  if (::close(out.release()) != 0) return broken(words.writing + fsx::error_text(errno));
  return {};
}

Step unpack_zip(int fd, const fs::path& dest, Run& run) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return broken("Invalid zip: out of memory");
  // The seekable reader works from the central directory, as the zip format intends.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    if (is_empty_zip(fd)) return {};
    return broken("Invalid zip: " + archive_text(a.get()));
  }
  // Every entry the directory lists must come out: the reader passes over entries that
  // share their data with another, which would install a release with files missing.
  const auto cd = central_dir(fd);
  if (!cd) return broken("Invalid zip: no end of central directory record");
  auto tree = Tree::open(dest);
  if (!tree) return broken("Failed to create dir " + dest.string() + ": " + tree.error().text);
  StoredModes stored = kZipModes ? StoredModes::read(fd, *cd) : StoredModes{};
  DirModes dir_modes(run.hooks.max_dir_bytes);

  std::uint64_t seen = 0;
  for (bool first = true;; first = false) {
    if (auto go = run.keep_going(); !go) return go;
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // The first header read is where the central directory is taken in.
    if (r < ARCHIVE_WARN)
      return broken((first ? "Invalid zip: " : "Zip index error: ") + archive_text(a.get()));
    const char* raw_name = archive_entry_pathname(e);
    if (raw_name == nullptr) return broken("Zip index error: " + archive_text(a.get()));
    if (auto counted = run.count_name(raw_name); !counted)
      return wrap("Zip index error: ", std::move(counted.error()));
    ++seen;
    const std::optional<mode_t> mode = stored.take(raw_name);

    // The stored name up to its first NUL (a C string ends there), backslashes as separators.
    std::string name = raw_name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool is_dir = name.ends_with('/');
    RelPath rel = normal_components(name);
    const std::string shown = (dest / rel.text).string();
    if (rel.too_deep) {
      if (is_dir) return broken("Failed to create dir " + shown + "/…: " + kTooDeep);
      return broken("Failed to create parent dir: " + shown + "/…: " + kTooDeep);
    }

    if (is_dir) {
      auto d = tree->dir(rel.text, true);
      if (!d && !d.error().reserved)
        return broken("Failed to create dir " + shown + ": " + d.error().text);
      // The install directory's own mode is never the archive's.
      if (d && !d->root && mode)
        if (auto kept = dir_modes.record(rel.text, {static_cast<mode_t>(*mode & 0777)}); !kept)
          return broken("Failed to create dir " + shown + ": " + kept.error());
    } else if (auto parent = tree->dir(rel.parent(), true); !parent) {
      if (!parent.error().reserved)
        return broken("Failed to create parent dir: " + parent.error().text);
    } else if (rel.text.empty()) {
      // A name with no normal component names the destination itself, a directory.
      return broken("Failed to create file " + shown + ": " + fsx::error_text(EISDIR));
    } else if (allowed_at(*parent, rel.name(), archive_entry_filetype(e) == AE_IFREG)) {
      if (auto done = zip_file(a.get(), e, *parent, rel, shown, mode, run); !done) return done;
    }
    run.hooks.entry_done();
  }
  if (seen != cd->entries)
    return broken("Invalid zip: the central directory lists " + std::to_string(cd->entries) +
                  " entries, but " + std::to_string(seen) + " could be read");
  if (auto applied = apply_dir_modes(dir_modes, *tree, run); !applied)
    return wrap("Failed to create dir: ", std::move(applied.error()));
  return {};
}

}  // namespace

std::expected<void, Failure> unpack(int fd, Format format, const fs::path& dest,
                                    const Hooks& hooks) {
  Utf8NamesForThisThread utf8_names;
  Run run(hooks);
  return format == Format::zip ? unpack_zip(fd, dest, run) : unpack_tar(fd, format, dest, run);
}

}  // namespace velmar::commands::unpack
