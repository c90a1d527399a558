/*
 * Describes a file tree as a compressed text index plus a pack of zstd frames holding the files'
 * contents, and reads both back. On the writing side scan_tree() collects and sorts the entries,
 * write_pack() appends the frames and fills in digests, offsets and lengths, and encode() turns
 * the result into the index, so it has to come after write_pack(). On the reading side decode()
 * checks each line before keeping it, and a FrameReader unpacks one file's frame to a descriptor.
 * Both sides share check_path(), check_link() and kept_bytes(), so they apply the same rules to
 * names, links and memory.
 */
#include "support/file_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"

namespace velmar::file_index {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Returns at least one part and keeps empty ones: "a//b" gives "a", "" and "b". check_path()
// relies on this to notice doubled and trailing slashes. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The C0 controls and DEL, and the C1 controls (U+0080..U+009F, in UTF-8 0xC2 0x80..0x9F):
// a terminal acts on either kind when a name holding one is shown.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) return true;
    if (u == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Folds A to Z only, whatever the locale; names that differ in the case of other letters stay
// distinct.
std::string ascii_folded(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "a/b/c" gives "a/b"; a name at the top gives an empty view, which Listing::add() takes as
// needing no folder.
std::string_view parent_of(std::string_view path) {
  const auto at = path.rfind('/');
  return at == std::string_view::npos ? std::string_view{} : path.substr(0, at);
}

char kind_letter(Kind k) {
  switch (k) {
    case Kind::file:
      return 'f';
    case Kind::directory:
      return 'd';
    case Kind::symlink:
      return 'l';
  }
  return '?';
}

// Accepts one to four octal digits up to 0777: "755" goes 7, 61, 493, which is 0755. "0755" is
// taken too, but "1755" is refused for its value.
std::optional<std::uint32_t> parse_mode(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::uint32_t mode = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  if (mode > 0777) return std::nullopt;
  return mode;
}

std::string octal(std::uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", mode & 0777);
  return buf;
}

// A line holds seven tabs, six short fields, a path and a link target.
std::size_t max_line_bytes(const Limits& limits) {
  // As encode() writes them, the short fields take at most 1 + 3 + 64 + 3 * 20 bytes and the tabs
  // 7, together 135, so 256 leaves room to spare.
  return 2 * limits.max_path_bytes + 256;
}

// The window limit caps the memory a frame can make the decoder allocate; a frame asking for more
// fails to decode. If the limit cannot be set the context is dropped, and callers report null as
// "zstd unavailable".
std::unique_ptr<ZSTD_DCtx, DCtxFree> reader_context() {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (dctx && ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog)))
    dctx.reset();
  return dctx;
}

// Calls `on_line` with each line of the index's text (its number from 1, the line without
// its '\n'), decoding the frame a piece at a time: only one piece and one line are held,
// whatever size the frame claims or reaches.
Result<void> each_line(std::string_view compressed, const Limits& limits,
                       const std::function<Result<void>(std::size_t, std::string_view)>& on_line) {
  auto dctx = reader_context();
  if (!dctx) return fail("zstd unavailable");
  const std::size_t longest = max_line_bytes(limits);
  auto piece_buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  std::string held;  // the start of a line that continues in the next piece
  std::size_t decoded = 0, line_no = 0;
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{piece_buffer.get(), kChunk, 0};
    const std::size_t left = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(left)) return fail(std::string("index: ") + ZSTD_getErrorName(left));
    decoded += output.pos;
    // Counts bytes really decoded, not the size the frame claims, so at most one piece is decoded
    // past the limit.
    if (decoded > limits.max_index_bytes) return fail("index larger than the limit");
    std::string_view piece(piece_buffer.get(), output.pos);
    for (;;) {
      const auto nl = piece.find('\n');
      // Without a newline `nl` is npos and min() gives the rest of the piece. Testing before
      // anything is appended keeps `held` from growing past the longest line.
      if (held.size() + std::min(nl, piece.size()) > longest)
        return fail("index line " + std::to_string(line_no + 1) + ": longer than the limit");
      if (nl == std::string_view::npos) break;
      std::string_view line = piece.substr(0, nl);
      // The line now views `held`, which may be cleared only after on_line returns. A callback
      // that wants to keep text has to copy it.
      if (!held.empty()) line = held.append(line);
      if (auto ok = on_line(++line_no, line); !ok) return ok;
      held.clear();
      piece.remove_prefix(nl + 1);
    }
    held.append(piece);
    // Zero means that the frame is complete and flushed. Exactly one frame is allowed, so leftover
    // input is an error.
    if (left == 0) {
      if (input.pos < input.size) return fail("index: data after its frame");
      break;
    }
    // With the input used up and room left in the output, the decoder has nothing more to give. A
    // full output buffer may hide further text, so then the loop goes round again.
    if (input.pos == input.size && output.pos < output.size) return fail("index: truncated");
  }
  if (!held.empty()) return fail("index line " + std::to_string(line_no + 1) + ": unterminated");
  return {};
}

// Whether `path` is a folder among `entries`, which are sorted by path.
bool lists_folder(const std::vector<Entry>& entries, std::string_view path) {
  // A binary search, which works only because Listing::add() refuses lines that are out of order.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path && it->kind == Kind::directory;
}

}  // namespace

// Estimates the memory an entry holds. A file counts 64 bytes for its hex digest even while that
// is still empty, so scan_tree() arrives at the same sum as the reader does later.
std::size_t kept_bytes(const Entry& e) {
  return sizeof(Entry) + e.path.size() + e.target.size() + (e.kind == Kind::file ? 64 : 0);
}

// Leaves each file a single spelling: "a/", "a//b" and "./a" all fail on an empty or "." part.
// Otherwise two spellings of one path could pass for different names in the duplicate check. The
// empty test comes first because front() needs a character.
Result<void> check_path(std::string_view path, const Limits& limits) {
  if (path.empty()) return fail("empty path");
  if (path.size() > limits.max_path_bytes) return fail("path longer than the limit");
  if (has_control(path)) return fail("control character in the name");
  if (path.front() == '/') return fail("absolute path");
  const auto parts = split(path, '/');
  if (parts.size() > limits.max_components) return fail("path nested too deep");
  for (auto part : parts) {
    if (part.empty() || part == ".") return fail("path not in normal form");
    if (part == "..") return fail("path with a \"..\" component");
  }
  return {};
}

// Allows ".." only at the start of a target and only as often as there are folders above the link.
// For "a/b/l" the depth is 2, so "../../x" passes and "../../../x" fails. In a decoded index those
// folders are real ones, not links, because Listing::add() demands it.
Result<void> check_link(std::string_view path, std::string_view target) {
  if (target.empty()) return fail("link with an empty target");
  if (has_control(target)) return fail("control character in the link target");
  if (target.front() == '/') return fail("link to an absolute path");
  std::size_t depth = split(path, '/').size() - 1;  // folders above the link
  bool leading = true;
  for (auto part : split(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "x/../y" the name x may itself be a link, and ".." would then lead to the parent of
      // wherever it points, which counting parts cannot tell.
      if (!leading) return fail("link target with \"..\" after a name");
      if (depth == 0) return fail("link leaves the tree");
      --depth;
      continue;
    }
    leading = false;
  }
  return {};
}

// ---- writer ---------------------------------------------------------------------------------

Result<std::vector<Entry>> scan_tree(const fs::path& root, const Limits& limits) {
  std::vector<Entry> entries;
  std::error_code ec;
  // Links to folders are not followed; they are listed as links, and what they point to is not
  // walked through them.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail(root.string() + ": " + fsx::error_text(ec));
  std::map<std::string, std::string> folded;  // case-folded name -> name
  std::size_t kept = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(it->path().string() + ": " + fsx::error_text(ec));
    const fs::path& full = it->path();
    const std::string rel = full.lexically_relative(root).generic_string();
    if (auto ok = check_path(rel, limits); !ok) return fail(rel + ": " + ok.error());
    // lstat describes a link itself, not its target; with stat the symlink branch below would
    // never be taken.
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail(rel + ": " + fsx::error_text(errno));
    Entry e{.path = rel, .mode = static_cast<std::uint32_t>(st.st_mode & 0777)};
    if (S_ISREG(st.st_mode)) {
      e.kind = Kind::file;
      e.size = static_cast<std::uint64_t>(st.st_size);
      if (e.size > limits.max_file_size) return fail(rel + ": file larger than the limit");
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = Kind::directory;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = Kind::symlink;
      // A fixed mode keeps the index independent of what a file system reports for links.
      e.mode = 0777;
      // readlink cuts a long target short without an error. The spare byte shows it: for a size of
      // 5 the buffer holds 6, and a result of 6 means that the target has grown since lstat.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        return fail(rel + ": cannot read the link");
      target.resize(static_cast<std::size_t>(n));
      if (auto ok = check_link(rel, target); !ok) return fail(rel + ": " + ok.error());
      e.target = std::move(target);
    } else {
      return fail(rel + ": not a regular file, folder or link (a device, FIFO or socket)");
    }
    // "Readme" and "README" would land on one file where the file system ignores case, so such a
    // tree is refused here.
    if (auto [at, fresh] = folded.emplace(ascii_folded(rel), rel); !fresh)
      return fail(rel + ": collides with " + at->second + " (names differing only in case)");
    if (entries.size() >= limits.max_entries) return fail("more entries than the limit");
    kept += kept_bytes(e);
    if (kept > limits.max_kept_bytes)
      return fail("its index would take more memory than an installer reads");
    entries.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop. Without this
  // check a partly read tree would pass as complete.
  if (ec) return fail(root.string() + ": " + fsx::error_text(ec));
  // decode() requires this strict byte order. It also puts a folder before its contents, as "a" is
  // a prefix of "a/b", though "a-b" sorts between the two.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

// Appends one frame for each distinct content and fills in the digest, offset and length of each
// file entry. Offsets count from the start of the pack, which may already hold data. On failure
// the pack can be left with a partial frame, and earlier entries are already changed.
Result<void> write_pack(const fs::path& root, std::vector<Entry>& entries, int pack_fd, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("zstd unavailable");
  auto in = std::make_unique_for_overwrite<char[]>(kChunk);
  const std::size_t out_size = ZSTD_CStreamOutSize();
  auto out = std::make_unique_for_overwrite<char[]>(out_size);
  // Maps a digest to the offset and length of its frame. It starts empty, so only files of this
  // call are matched with each other.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> frames;
  off_t end = ::lseek(pack_fd, 0, SEEK_END);
  if (end < 0) return fail("pack: " + fsx::error_text(errno));

  for (Entry& e : entries) {
    if (e.kind != Kind::file) continue;
    const fs::path full = root / e.path;
    // The file may have been swapped since the scan: O_NOFOLLOW refuses a link in its place, and
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
    // rejects.
    fsx::Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
      return fail(e.path + ": " + fsx::error_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size)
      return fail(e.path + ": changed while the release was made");
    // Resetting the session lets one context serve all files. The size has to be pledged after the
    // reset and before the first compression call; zstd fails the frame if the input turns out
    // different.
    ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), e.size);
    sha256::Hasher hash;
    const off_t start = end;
    std::uint64_t read_total = 0;
    bool last = false;
    while (!last) {
      ssize_t n = ::read(fd.get(), in.get(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(e.path + ": " + fsx::error_text(errno));
      }
      read_total += static_cast<std::uint64_t>(n);
      if (read_total > e.size) return fail(e.path + ": changed while the release was made");
      // The end shows as a read of zero bytes, so the frame is closed by a last pass with empty
      // input. An empty file thus still gets a frame, and parse_line() insists on a length above
      // zero.
      last = n == 0;
      hash.update(in.get(), static_cast<std::size_t>(n));
      ZSTD_inBuffer input{in.get(), static_cast<std::size_t>(n), 0};
      for (bool done = false; !done;) {
        ZSTD_outBuffer output{out.get(), out_size, 0};
        const std::size_t left =
            ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return fail(e.path + ": " + ZSTD_getErrorName(left));
        if (auto w = fsx::write_all(pack_fd, {out.get(), output.pos}); !w)
          return fail("pack: " + w.error());
        end += static_cast<off_t>(output.pos);
        // In the middle of a file a pass is done once the input is consumed; at the end it takes a
        // return of 0, which says that the whole frame has been flushed.
        done = last ? left == 0 : input.pos == input.size;
      }
    }
    // A digest taken before (to compare with a release published earlier) must still hold.
    std::string digest = hash.hex_final();
    if (read_total != e.size || (!e.sha256.empty() && e.sha256 != digest))
      return fail(e.path + ": changed while the release was made");
    e.sha256 = std::move(digest);
    if (auto [at, fresh] = frames.try_emplace(e.sha256, static_cast<std::uint64_t>(start),
                                              static_cast<std::uint64_t>(end - start));
        !fresh) {
      // The same content is already in the pack: point at it and take this frame back.
      if (::ftruncate(pack_fd, start) != 0 || ::lseek(pack_fd, start, SEEK_SET) < 0)
        return fail("pack: " + fsx::error_text(errno));
      // Say the first copy lies at offset 0 with length 100 and this one was written from 100 to
      // 200: the pack is cut back to 100 and the entry gets offset 0, length 100. The lseek is
      // needed because ftruncate leaves the file position alone, and the next frame would start
      // after a gap.
      end = start;
      e.offset = at->second.first;
      e.length = at->second.second;
    } else {
      e.offset = static_cast<std::uint64_t>(start);
      e.length = static_cast<std::uint64_t>(end - start);
    }
  }
  return {};
}

// Writes the magic line, then one line of eight tab-separated fields per entry. Tabs and newlines
// cannot occur in a path or target that passed check_path() or check_link(), so nothing is
// escaped.
Result<std::string> encode(const std::vector<Entry>& entries, const Limits& limits) {
  std::string text(kMagic);
  text += '\n';
  for (const Entry& e : entries) {
    text += kind_letter(e.kind);
    text += '\t' + octal(e.mode) + '\t' + std::to_string(e.size) + '\t' +
            (e.kind == Kind::file ? e.sha256 : "-") + '\t' + std::to_string(e.offset) + '\t' +
            std::to_string(e.length) + '\t' + e.path + '\t' + e.target + '\n';
  }
  if (text.size() > limits.max_index_bytes) return fail("index larger than the limit");
  // Room for the worst case, so the compression cannot run out of space; the string is cut to the
  // real size afterwards.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 19);
  if (ZSTD_isError(n)) return fail(std::string("index: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// ---- reader ---------------------------------------------------------------------------------

namespace {

// One line of the index as an entry, its fields and rules checked; `total` sums the files'
// sizes so far. The error names the path where there is one.
Result<Entry> parse_line(std::string_view line, std::uint64_t pack_size, const Limits& limits,
                         std::uint64_t& total) {
  const auto f = split(line, '\t');
  // The target field is present even when empty, so files and folders have eight fields as well.
  if (f.size() != 8 || f[0].size() != 1) return fail("malformed");
  Entry e;
  const auto mode = parse_mode(f[1]);
  const auto size = http::parse_decimal(f[2]);
  const auto offset = http::parse_decimal(f[4]);
  const auto length = http::parse_decimal(f[5]);
  if (!mode || !size || !offset || !length) return fail("malformed");
  e.mode = *mode;
  e.size = *size;
  e.offset = *offset;
  e.length = *length;
  if (auto ok = check_path(f[6], limits); !ok) return fail(std::string(f[6]) + ": " + ok.error());
  e.path = std::string(f[6]);
  switch (f[0][0]) {
    case 'f':
      e.kind = Kind::file;
      if (!sha256::is_hex_digest(f[3]) || !f[7].empty()) return fail("malformed");
      // FrameReader::finish() compares digests as text, so the case has to be settled here.
      e.sha256 = text::ascii_lower(std::string(f[3]));
      if (e.size > limits.max_file_size) return fail(e.path + ": file larger than the limit");
      total += e.size;
      if (total > limits.max_total_size) return fail("files larger than the limit");
      // Subtracting instead of adding offset and length avoids wrap-around, and testing the length
      // first keeps the subtraction from going below zero. In a pack of 1000 bytes a frame of 300
      // may start at 700 but not at 701. The last test refuses a frame far longer than its file
      // could need.
      if (e.length == 0 || e.length > pack_size || e.offset > pack_size - e.length ||
          e.length > ZSTD_compressBound(e.size) + 64)
        return fail(e.path + ": frame outside the pack");
      break;
    case 'd':
    case 'l':
      e.kind = f[0][0] == 'd' ? Kind::directory : Kind::symlink;
      // Folders and links have no content, so these fields must be exactly what encode() writes
      // for them.
      if (f[3] != "-" || e.size != 0 || e.offset != 0 || e.length != 0) return fail("malformed");
      if (e.kind == Kind::directory && !f[7].empty()) return fail("malformed");
      if (e.kind == Kind::symlink) {
        if (auto ok = check_link(e.path, f[7]); !ok) return fail(e.path + ": " + ok.error());
        e.target = std::string(f[7]);
      }
      break;
    default:
      return fail(e.path + ": not a file, folder or link");
  }
  return e;
}

// The entries read so far, in order, and what they keep together.
struct Listing {
  std::uint64_t pack_size;
  const Limits& limits;
  std::vector<Entry> entries;
  std::uint64_t total = 0;  // the files' sizes
  std::size_t kept = 0;     // kept_bytes of the entries

  // Takes the lines in file order and keeps an entry only after all checks have passed; errors
  // name the line.
  Result<void> add(std::size_t line_no, std::string_view line) {
    auto e = parse_line(line, pack_size, limits, total);
    const std::string where = "index line " + std::to_string(line_no) + ": ";
    if (!e) return fail(where + e.error());
    // Strictly rising paths rule out duplicates without a set and keep `entries` fit for the
    // binary search in lists_folder().
    if (!entries.empty() && !(entries.back().path < e->path))
      return fail(where + e->path + ": out of order or named twice");
    const auto parent = parent_of(e->path);
    // In sorted order a folder precedes its contents, so it must already be here. A link in its
    // place does not count, so no entry lies beneath a link.
    if (!parent.empty() && !lists_folder(entries, parent))
      return fail(where + e->path + ": its folder is not listed before it");
    kept += kept_bytes(*e);
    if (kept > limits.max_kept_bytes)
      return fail("index: its entries take more memory than the limit");
    entries.push_back(std::move(*e));
    return {};
  }
};

}  // namespace

// Decodes the index twice, first to count and then to parse; no entry is returned unless all lines
// pass. `pack_size` bounds the frames that the entries may point at.
Result<std::vector<Entry>> decode(std::string_view compressed, std::uint64_t pack_size,
                                  const Limits& limits) {
  // Counted first, so that the entries take exactly the room they need and an index of too
  // many is refused before any is kept.
  std::size_t lines = 0;
  auto counted = each_line(compressed, limits, [&](std::size_t n, std::string_view line) {
    if (n == 1 && line != kMagic) return Result<void>(fail("index: not a file index"));
    // The extra one is the magic line: a limit of 2 entries allows 3 lines.
    if (++lines > limits.max_entries + 1)
      return Result<void>(fail("index: more entries than the limit"));
    return Result<void>();
  });
  if (!counted) return fail(counted.error());
  // Empty text never reaches the callback, so the magic test there did not run. Refusing it here
  // also keeps `lines - 1` from wrapping below.
  if (lines == 0) return fail("index: not a file index");
  if ((lines - 1) * sizeof(Entry) > limits.max_kept_bytes)
    return fail("index: its entries take more memory than the limit");

  Listing listing{.pack_size = pack_size, .limits = limits};
  listing.entries.reserve(lines - 1);
  // The magic line was checked in the first pass and is skipped here.
  auto read = each_line(compressed, limits, [&](std::size_t n, std::string_view line) {
    return n == 1 ? Result<void>() : listing.add(n, line);
  });
  if (!read) return fail(read.error());
  return std::move(listing.entries);
}

struct FrameReader::State {
  // Held by reference, so the entry must outlive the reader and stay in place while it is in use.
  const Entry& entry;
  // Borrowed: the reader writes to it but does not close it.
  int fd;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx = reader_context();
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(ZSTD_DStreamOutSize());
  sha256::Hasher hash;
  std::uint64_t produced = 0;
  std::size_t left = 1;  // what the decoder says it still needs; 0 once the frame ended
};

FrameReader::FrameReader(const Entry& entry, int out_fd)
    : state_(std::make_unique<State>(State{.entry = entry, .fd = out_fd})) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to destroy it.
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;
FrameReader::~FrameReader() = default;

// Takes the frame in pieces of any size, in order, and writes the content as it is decoded. Bytes
// written before an error stay in the output, so the caller has to discard them.
Result<void> FrameReader::feed(std::string_view bytes) {
  State& s = *state_;
  if (!s.dctx) return fail("zstd unavailable");
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  const std::size_t out_size = ZSTD_DStreamOutSize();
  while (input.pos < input.size || s.left != 0) {
    // Entered with `left` at 0 only when input remains after the end of the frame.
    if (s.left == 0) return fail("data after the frame");
    ZSTD_outBuffer output{s.out.get(), out_size, 0};
    s.left = ZSTD_decompressStream(s.dctx.get(), &output, &input);
    if (ZSTD_isError(s.left)) return fail(std::string("frame: ") + ZSTD_getErrorName(s.left));
    s.produced += output.pos;
    // Tested before the write, so the output never grows past the size the index gives.
    if (s.produced > s.entry.size) return fail("frame larger than its file");
    s.hash.update(s.out.get(), output.pos);
    if (auto w = fsx::write_all(s.fd, {s.out.get(), output.pos}); !w) return fail(w.error());
    // A full buffer may mean that more output is waiting, so the loop goes on without new input in
    // that case.
    if (output.pos < out_size && input.pos == input.size) break;  // needs more input
  }
  return {};
}

// To be called once after the last feed(). The digest is known only now, when the content has
// already been written, so a file counts as good only if this succeeds. The checks go from a
// missing end to a wrong size to wrong content, which gives the most telling error first.
Result<void> FrameReader::finish() {
  State& s = *state_;
  if (s.left != 0) return fail("frame cut short");
  if (s.produced != s.entry.size) return fail("frame of the wrong size");
  if (s.hash.hex_final() != s.entry.sha256) return fail("content does not match its sha256");
  return {};
}

}  // namespace velmar::file_index
