#pragma once
// The tar stream inside a compressed release archive: gzip (its first member) or Zstandard
// (every frame to the end of the file), read from a file descriptor in large blocks, and
// decoded on a thread of its own ahead of the tar reader. Private to the extraction.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace velmar::commands::unpack {

// Large reads keep the decompressors busy with few system calls.
inline constexpr std::size_t kReadBlock = 1 << 20;
inline constexpr std::size_t kDecodedBlock = 256 << 10;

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

  // The piece decoded ahead by prime(), then the ones after it.
  Result<std::string_view> take() {
    if (!primed_) return next();
    return *std::exchange(primed_, std::nullopt);
  }

 protected:
  Decoded() = default;
  explicit Decoded(int fd) : fd_(fd), in_(kReadBlock), out_(kDecodedBlock) {}

  // More compressed bytes into in_; 0 at the end of the file.
  Result<size_t> fill();

  // A decoding error. What was decoded before it is passed on first, and the error comes
  // with the next piece: the tar reader may not need to read that far, but the end of the
  // stream is always read.
  Result<std::string_view> failed(std::string error, size_t produced) {
    if (produced == 0) return fail(std::move(error));
    deferred_ = std::move(error);
    return std::string_view(out_.data(), produced);
  }
  std::optional<std::string> take_deferred() { return std::exchange(deferred_, std::nullopt); }

  int fd_ = -1;
  std::vector<char> in_, out_;
  bool input_ended_ = false;

 private:
  std::optional<std::string_view> primed_;
  std::optional<std::string> deferred_;
};

// Decoders of the file open on `fd`, which stays the caller's. Fail with the decoder's text
// when it cannot be set up.
Result<std::unique_ptr<Decoded>> open_gzip(int fd);
Result<std::unique_ptr<Decoded>> open_zstd(int fd);

// The same pieces, decoded on a thread of its own up to kAheadPieces ahead of the reader, so
// that decompressing overlaps writing the files (on one thread, decompression alone takes
// about as long as everything else). Every piece, the end and a failure arrive in the order
// `stream` gives them.
inline constexpr std::size_t kAheadPieces = 16;
std::unique_ptr<Decoded> decode_ahead(std::unique_ptr<Decoded> stream);

}  // namespace velmar::commands::unpack
