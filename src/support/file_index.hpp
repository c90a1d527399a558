#pragma once
// The file index and the pack of a release: every regular file's content as its own zstd
// frame, one after another in the pack, so that any file can be fetched with one HTTP range
// and decoded alone; and the index, which lists every entry of the release (path, kind,
// mode, size, sha256, link target, and for a file where its frame lies in the pack). The
// release tool writes both (scan_tree, write_pack, encode); the installer reads them
// (decode, FrameReader). Both sides apply the same path rules, so what one writes the other
// accepts, and an index from anywhere else is held to them.
//
// The index is one zstd frame of text: a first line kMagic, then one line per entry, fields
// separated by tabs:
//   kind  mode(octal)  size  sha256  offset  length  path  target
// kind is f, d or l; sha256 "-" and offset/length 0 for anything but a file; target empty
// for anything but a link. Entries are in strictly increasing byte order of their paths,
// and a folder comes before everything in it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velmar::file_index {

inline constexpr std::string_view kMagic = "velmar-file-index 1";

enum class Kind { file, directory, symlink };

struct Entry {
  std::string path;  // relative, normal components joined by '/'
  Kind kind = Kind::file;
  std::uint32_t mode = 0644;  // permission bits only
  std::uint64_t size = 0;     // a file's content bytes
  std::string sha256;         // a file's content digest, lower-case hex
  std::string target;         // a link's target, as it is stored
  std::uint64_t offset = 0;   // a file's frame in the pack
  std::uint64_t length = 0;
  bool operator==(const Entry&) const = default;
};

// Whatever an index holds, reading it costs a few tens of MB at most: its text is decoded in
// pieces and never held whole, and what the entries keep is counted (kept_bytes). A release
// many times larger than a real one (20,000 files, 3 MB of index text) still fits.
struct Limits {
  std::size_t max_entries = 200'000;
  std::size_t max_index_bytes = std::size_t{32} << 20;  // the index's text, decoded
  // The entries read, together (kept_bytes of each).
  std::size_t max_kept_bytes = std::size_t{24} << 20;
  std::size_t max_path_bytes = 4096;
  std::size_t max_components = 128;
  std::uint64_t max_file_size = std::uint64_t{64} << 30;
  std::uint64_t max_total_size = std::uint64_t{1} << 40;  // all files together
};

// The largest zstd window (as a power of two) a frame of the index or the pack may ask a
// reader to hold. The release tool's frames never need more: zstd's levels up to 19 use at
// most 8 MiB, less for a smaller file.
inline constexpr int kMaxWindowLog = 23;

// What one entry keeps in memory once read: its record, its path, its link target and a
// file's digest.
std::size_t kept_bytes(const Entry& entry);

// Whether `path` is a name an index may hold: relative, its components normal (no "", ".",
// ".."), no control character (C0, DEL or C1), within the limits. The error says what is
// wrong.
Result<void> check_path(std::string_view path, const Limits& limits = {});

// Whether a link at `path` to `target` stays in the tree whatever the links on its way
// resolve to: a relative target made of leading ".." components (no more than the link's
// folder is deep) followed by normal components only.
Result<void> check_link(std::string_view path, std::string_view target);

// ---- writer ---------------------------------------------------------------------------------

// Every entry under `root` (not `root` itself), sorted, without frames. Refuses, naming the
// file: a device, FIFO or socket, a link leaving the tree, a name check_path refuses, and two
// names that differ only in letter case (one file on a case-insensitive disk); and a tree
// whose index a reader would refuse for its size.
Result<std::vector<Entry>> scan_tree(const std::filesystem::path& root, const Limits& limits = {});

// Appends every file's content as one zstd frame (identical contents share one) to the pack
// open on `pack_fd`, filling in each file's size, digest, offset and length. Files are read
// without following links; a file that changed since the scan is an error naming it.
Result<void> write_pack(const std::filesystem::path& root, std::vector<Entry>& entries, int pack_fd,
                        int level = 3);

// The index of `entries`, compressed. Fails when its text would pass the reader's limit.
Result<std::string> encode(const std::vector<Entry>& entries, const Limits& limits = {});

// ---- reader ---------------------------------------------------------------------------------

// Reads an index checking everything a hostile one could get wrong: the frame, its window and
// its decoded size, the first line, each field, the path and link rules, the order (so no two
// entries share a path and nothing lies under a file or link), every folder's parent listed,
// frames inside a pack of `pack_size` bytes, and the limits, the memory its entries keep
// included.
Result<std::vector<Entry>> decode(std::string_view compressed, std::uint64_t pack_size,
                                  const Limits& limits = {});

// Decodes one file's frame as its bytes arrive, writing the content to `out_fd` and checking
// it against the entry: no more than its size, a whole frame and nothing after it, then its
// size and digest.
class FrameReader {
 public:
  FrameReader(const Entry& entry, int out_fd);
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;
  ~FrameReader();
  Result<void> feed(std::string_view bytes);
  Result<void> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmar::file_index
