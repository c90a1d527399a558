#include "commands/extract_stream.hpp"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/fs.hpp"

namespace velmar::commands::unpack {

Result<size_t> Decoded::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, in_.data(), in_.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(fsx::error_text(errno));
  }
}

namespace {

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

// Pieces travel in buffers of a fixed pool: the decoder waits for a free one, the reader
// hands back the one it had when it asks for the next. Both waits end: the decoder always
// finishes with an end or a failure, and is told to stop when the reader goes away.
class Ahead final : public Decoded {
 public:
  explicit Ahead(std::unique_ptr<Decoded> source) : source_(std::move(source)) {
    for (std::size_t i = 0; i < kAheadPieces; ++i) free_.emplace_back(kDecodedBlock);
    worker_ = std::jthread([this](std::stop_token stop) { decode(stop); });
  }

  Result<std::string_view> next() override {
    std::unique_lock lock(mutex_);
    if (!held_.empty()) {
      free_.push_back(std::move(held_));
      changed_.notify_all();
    }
    if (!last_) {
      changed_.wait(lock, [&] { return !ready_.empty(); });
      Piece piece = std::move(ready_.front());
      ready_.pop_front();
      if (piece.size > 0) {
        held_ = std::move(piece.data);
        return std::string_view(held_.data(), piece.size);
      }
      last_ = std::move(piece);
    }
    return last_->error ? fail(*last_->error) : Result<std::string_view>{};
  }

 private:
  // An empty piece is the last one: the end of the stream, or the failure in `error`.
  struct Piece {
    std::vector<char> data;
    std::size_t size = 0;
    std::optional<std::string> error;
  };

  void decode(std::stop_token stop) {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return !free_.empty(); })) return;
        piece.data = std::move(free_.back());
        free_.pop_back();
      }
      auto decoded = source_->next();
      if (!decoded) {
        piece.error = decoded.error();
      } else if (!decoded->empty()) {
        if (decoded->size() > piece.data.size()) piece.data.resize(decoded->size());
        std::memcpy(piece.data.data(), decoded->data(), decoded->size());
        piece.size = decoded->size();
      }
      const bool last = piece.size == 0;
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(piece));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  std::unique_ptr<Decoded> source_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::vector<char>> free_;
  std::deque<Piece> ready_;
  std::vector<char> held_;     // the piece the reader has now
  std::optional<Piece> last_;  // the end or the failure, once the reader has met it
  // Last, so that it is stopped and joined before anything it uses goes away.
  std::jthread worker_;
};

}  // namespace

std::unique_ptr<Decoded> decode_ahead(std::unique_ptr<Decoded> stream) {
  return std::make_unique<Ahead>(std::move(stream));
}

Result<std::unique_ptr<Decoded>> open_gzip(int fd) {
  auto gz = std::make_unique<GzipStream>(fd);
  if (auto r = gz->init(); !r) return fail(r.error());
  return gz;
}

Result<std::unique_ptr<Decoded>> open_zstd(int fd) {
  auto zst = std::make_unique<ZstdStream>(fd);
  if (auto r = zst->init(); !r) return fail(r.error());
  return zst;
}

}  // namespace velmar::commands::unpack
