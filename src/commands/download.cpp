#include "commands/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/format.hpp"
#include "support/fs.hpp"
#include "support/overload.hpp"
#include "support/own_file.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/written_digest.hpp"

namespace velmar::commands {

namespace {

using Clock = http::Clock;

constexpr const char* kCancelled = "download cancelled";

// Seconds as the messages print them: whole numbers as such, shortened test limits with
// their fraction.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  std::string s = std::to_string(static_cast<double>(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::uint64_t rate(std::uint64_t bytes, Clock::duration elapsed) {
  const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  return static_cast<std::uint64_t>(static_cast<double>(bytes) / secs);
}

// Hands the data to the OS for good; no forced write to disk.
Result<void> close_file(fsx::Fd& file) {
  if (::close(file.release()) != 0 && errno != EINTR) return fail(fsx::error_text(errno));
  return {};
}

// A 206's Content-Range, "bytes FIRST-LAST/COMPLETE" with COMPLETE possibly "*" (unknown).
struct ContentRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> complete;
};

// What follows the unit of a Content-Range value; none for another unit.
std::optional<std::string_view> after_unit(std::string_view value) {
  if (value.size() < 6 || text::ascii_lower(std::string(value.substr(0, 6))) != "bytes ")
    return std::nullopt;
  value.remove_prefix(6);
  while (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest) return std::nullopt;
  const auto dash = rest->find('-'), slash = rest->find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
    return std::nullopt;
  auto first = http::parse_decimal(rest->substr(0, dash));
  auto last = http::parse_decimal(rest->substr(dash + 1, slash - dash - 1));
  const auto complete_text = rest->substr(slash + 1);
  auto complete = http::parse_decimal(complete_text);
  if (!first || !last || *first > *last || (!complete && complete_text != "*") ||
      (complete && *last >= *complete))
    return std::nullopt;
  return ContentRange{*first, *last, complete};
}

// The complete length a 416 names ("bytes */1000"), if it names one.
std::optional<std::uint64_t> unsatisfied_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto rest = after_unit(*value);
  if (!rest || !rest->starts_with("*/")) return std::nullopt;
  return http::parse_decimal(rest->substr(2));
}

// What an attempt learnt besides its error, for the decision about the next one.
struct AttemptNotes {
  std::optional<std::uint64_t> retry_after_secs;
  bool final = false;  // another attempt cannot succeed
};

// The destination's SHA-256, taken as the bytes are written so that verifying the file
// right after need not read it again. It holds only while the file is exactly what this call
// wrote from its first byte: a resume continues it only at the count it has hashed and on
// the file as the previous attempt left it; anything else records no digest.
struct WrittenHash {
  sha256::Hasher hasher;
  std::uint64_t hashed = 0;
  bool valid = false;
  std::optional<written_digest::Identity> left;  // the file as the last attempt left it
};

// What one attempt shares with the ones before and after it in the same call.
struct AttemptContext {
  const std::string& url;
  const std::string& dest;
  const std::function<void(const DownloadEvent&)>& emit;
  std::stop_token stop;
  const DownloadLimits& limits;
  // What earlier answers of this call said the complete file measures; an answer that
  // contradicts it is not used.
  std::optional<std::uint64_t>& known_total;
  WrittenHash& written;
};

// One attempt, in the steps it runs: connect (ask for the rest of the file on disk), headers
// (whether the answer continues the file, starts it afresh or ends the attempt; the file
// opened and its room checked), body (each chunk written, hashed and counted) and the end
// (how the exchange ended decides the attempt's result).
//
// Each call of the command runs on its own thread, so the file work done here between
// chunks holds up only this download; the stall clock restarts after each chunk is written.
class Attempt {
 public:
  Attempt(const AttemptContext& c, AttemptNotes& notes)
      : c_(c),
        notes_(notes),
        deadline_(Clock::now() + c.limits.attempt),
        // The temp dir may be shared with other users: only our own plain file is resumed.
        existing_(fsx::own_file_size(c.dest).value_or(0)) {}

  Result<void> run(http::Client& client) {
    const http::Ending end = client.get(
        connect(), [&](const http::Head& head) { return headers(head); },
        [&](std::string_view chunk) { return body(chunk); });
    if (file_.get() >= 0) c_.written.left = written_digest::identity_of_fd(file_.get());
    return ended(end);
  }

 private:
  http::Request connect() const {
    std::optional<std::string> range;
    if (existing_ > 0) range = "bytes=" + std::to_string(existing_) + "-";
    return {.url = c_.url,
            .range = std::move(range),
            .stall_limit = c_.limits.stall,
            .deadline = deadline_,
            .stop = c_.stop};
  }

  http::Next headers(const http::Head& head) {
    if ((head.status == 503 || head.status == 429) && head.retry_after) {
      const auto now =
          c_.limits.wall_clock ? c_.limits.wall_clock() : std::chrono::system_clock::now();
      notes_.retry_after_secs = http::parse_retry_after(*head.retry_after, now);
    }
    if (head.status == 416) {
      error_ = range_not_satisfiable(head);
      already_complete_ = !error_;
      return http::Next::stop;
    }
    if (head.status < 200 || head.status > 299) {
      error_ = "HTTP error: " + http::status_text(head.status);
      return http::Next::stop;
    }
    const bool resuming = head.status == 206 && existing_ > 0;
    if (head.status == 206) {
      error_ = check_partial(head);
      if (error_) return http::Next::stop;
    } else {
      total_ = head.content_length.value_or(0);
      body_end_ = head.content_length;
      c_.known_total = head.content_length;
    }
    error_ = open_destination(resuming);
    if (error_) return http::Next::stop;
    error_ = body_end_ ? check_space(*body_end_ - downloaded_) : keep_floor(0);
    if (error_) {
      notes_.final = true;
      return http::Next::stop;
    }
    stream_start_ = window_start_ = Clock::now();
    return http::Next::more;
  }

  http::Next body(std::string_view chunk) {
    // Bytes past the end the answer announced are not part of the file (downloaded never
    // passes body_end: the transfer stops when it gets there).
    if (body_end_) chunk = chunk.substr(0, *body_end_ - downloaded_);
    if (!body_end_) {
      error_ = keep_floor(chunk.size());
      if (error_) {
        notes_.final = true;
        return http::Next::stop;
      }
    }
    WrittenHash& written = c_.written;
    if (auto w = fsx::write_all(file_.get(), chunk); !w) {
      written.valid = false;  // part of the chunk may be on disk
      error_ = "Write error: " + w.error();
      return http::Next::stop;
    }
    if (written.valid) {
      written.hasher.update(chunk);
      written.hashed += chunk.size();
    }
    downloaded_ += chunk.size();
    window_bytes_ += chunk.size();
    const auto now = Clock::now();
    if (now - window_start_ >= c_.limits.progress_interval) {
      c_.emit(DownloadProgress{downloaded_, total_, rate(window_bytes_, now - window_start_)});
      window_bytes_ = 0;
      window_start_ = Clock::now();
    }
    // Whatever the server sends past the expected end is not read.
    const bool ended =
        (total_ > 0 && downloaded_ >= total_) || (body_end_ && downloaded_ >= *body_end_);
    return ended ? http::Next::stop : http::Next::more;
  }

  Result<void> ended(const http::Ending& end) {
    if (already_complete_) {
      c_.emit(DownloadProgress{existing_, existing_, 0});
      return {};
    }
    if (error_) return fail(*error_);
    switch (end.outcome) {
      case http::Outcome::completed:
      case http::Outcome::stopped:
        break;
      case http::Outcome::failed:
        return fail((end.head_received ? "Stream error: " : "HTTP request failed: ") + end.error);
      case http::Outcome::stalled:
        // Before the head, the bytes on disk are all there is.
        return fail("stream stalled with no data for " + seconds_text(c_.limits.stall) +
                    "s (downloaded " + std::to_string(end.head_received ? downloaded_ : existing_) +
                    " / " + std::to_string(total_) + ")");
      case http::Outcome::expired:
        return fail("download attempt exceeded " + seconds_text(c_.limits.attempt) + "s; aborting");
      case http::Outcome::cancelled:
        return fail(kCancelled);
    }
    // A body that ends early without a length to hold it to (a resumed answer sent chunked,
    // or closed mid-way) leaves the file short: never complete.
    if (total_ > 0 && downloaded_ < total_)
      return fail("Stream error: the body ended after " + std::to_string(downloaded_) + " of " +
                  std::to_string(total_) + " bytes");

    if (auto closed = close_file(file_); !closed) return fail("Flush error: " + closed.error());
    WrittenHash& written = c_.written;
    if (written.valid && written.left && written.hashed == downloaded_ &&
        static_cast<std::uint64_t>(written.left->size) == downloaded_)
      written_digest::remember(c_.dest, *written.left, written.hasher.hex_final());
    c_.emit(DownloadProgress{downloaded_, downloaded_,
                             rate(downloaded_, Clock::now() - stream_start_)});
    return {};
  }

  // A file of ours that the server has nothing to add to is complete, unless the server or an
  // earlier answer names another length: then the bytes on disk are not the server's file,
  // and the next attempt starts it again from zero. Without a length in the answer the file
  // is taken as it is; the checksum that follows decides.
  std::optional<std::string> range_not_satisfiable(const http::Head& head) {
    const std::string text = "HTTP error: " + http::status_text(head.status);
    if (existing_ == 0) return text;
    const auto named = unsatisfied_length(head.content_range);
    for (auto expected : {named, c_.known_total}) {
      if (expected && *expected != existing_) {
        c_.written.valid = false;
        if (auto emptied = fsx::open_own_file(c_.dest, fsx::OpenFor::truncate); !emptied)
          return "Failed to open destination file: " + emptied.error();
        return text + " (the file holds " + std::to_string(existing_) + " of " +
               std::to_string(*expected) + " bytes; starting it again)";
      }
    }
    return std::nullopt;
  }

  // A partial answer continues the file only where it stands and as long as it was. To a
  // request without a range, one that starts at the first byte is a fresh download.
  std::optional<std::string> check_partial(const http::Head& head) {
    const std::string prefix = "Unusable partial response: ";
    auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
    if (existing_ == 0 && (!range || range->first != 0)) return prefix + "no range was requested";
    if (!range) return prefix + "missing or invalid Content-Range";
    if (range->first != existing_)
      return prefix + "it starts at byte " + std::to_string(range->first) + ", not at " +
             std::to_string(existing_);
    const auto& known_total = c_.known_total;
    if (range->complete && known_total && *range->complete != *known_total)
      return prefix + "it gives the total as " + std::to_string(*range->complete) + ", not " +
             std::to_string(*known_total);
    // An unknown total ("*") is taken only while no answer has given one; after that the
    // range must reach the end of the file, or a short file would pass for a whole one.
    if (!range->complete && known_total && range->last + 1 != *known_total)
      return prefix + "it ends at byte " + std::to_string(range->last + 1) + " of " +
             std::to_string(*known_total) + " without giving the total";
    const std::uint64_t length = range->last - range->first + 1;
    if (head.content_length && *head.content_length != length)
      return prefix + "its Content-Length " + std::to_string(*head.content_length) +
             " differs from its range of " + std::to_string(length) + " bytes";
    body_end_ = range->last + 1;
    total_ = range->complete.value_or(*body_end_);
    if (range->complete) c_.known_total = range->complete;
    return std::nullopt;
  }

  // Opens the file to append to (resuming) or to fill afresh; the digest taken while writing
  // goes on only over the very file the last attempt left.
  std::optional<std::string> open_destination(bool resuming) {
    auto opened =
        fsx::open_own_file(c_.dest, resuming ? fsx::OpenFor::append : fsx::OpenFor::truncate);
    if (!opened) return "Failed to open destination file: " + opened.error();
    // The range continues the file as it was measured; appended elsewhere it is garbage.
    if (resuming && opened->size != existing_)
      return "Failed to open destination file: its size changed from " + std::to_string(existing_) +
             " to " + std::to_string(opened->size) + " bytes";
    file_ = std::move(opened->fd);
    downloaded_ = resuming ? existing_ : 0;
    WrittenHash& written = c_.written;
    if (!resuming) {
      written.hasher = sha256::Hasher();
      written.hashed = 0;
      written.valid = true;
    } else if (written.valid) {
      written.valid = written.hashed == existing_ && written.left &&
                      written_digest::identity_of_fd(file_.get()) == written.left;
    }
    return std::nullopt;
  }

  std::string no_room(std::uint64_t needed, std::uint64_t free) const {
    // Chosen before it is built: GCC 12 warns (-Wrestrict, a false positive) on assigning "."
    // to a string that holds a path.
    const std::filesystem::path parent = std::filesystem::path(c_.dest).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    // The margin is named apart: folded into the figure needed, a few bytes short would read
    // "needs 64.0 MB more but only 64.0 MB is free".
    return "Not enough disk space in " + folder + ": the download needs " + format::bytes(needed) +
           " more and keeps " + std::to_string(kDiskSpaceMargin >> 20) + " MB free, but only " +
           format::bytes(free) + " is free";
  }

  static std::uint64_t with_margin(std::uint64_t n) {
    return n > UINT64_MAX - kDiskSpaceMargin ? UINT64_MAX : n + kDiskSpaceMargin;
  }

  // The answer's remaining length must fit with the margin to spare; the file is already
  // open (a restart has given back what the old bytes held).
  std::optional<std::string> check_space(std::uint64_t remaining) const {
    const auto free = c_.limits.free_space(file_.get());
    const std::uint64_t needed = with_margin(remaining);
    if (!free || *free >= needed) return std::nullopt;
    return no_room(remaining, *free);
  }

  // A body without a length is held to the margin as it arrives: what may still be written
  // before the margin is reached (none: the free space cannot be told), measured again after
  // kFreeSpaceCheckEvery bytes or when a chunk would not fit.
  std::optional<std::string> keep_floor(std::uint64_t incoming) {
    if (!measured_ || unmeasured_ + incoming >= kFreeSpaceCheckEvery ||
        (room_ && incoming > *room_)) {
      measured_ = true;
      unmeasured_ = 0;
      room_.reset();
      if (const auto free = c_.limits.free_space(file_.get())) {
        if (*free < with_margin(incoming)) return no_room(incoming, *free);
        room_ = *free - kDiskSpaceMargin;
      }
    }
    if (room_) *room_ -= incoming;
    unmeasured_ += incoming;
    return std::nullopt;
  }

  const AttemptContext& c_;
  AttemptNotes& notes_;
  const Clock::time_point deadline_;
  const std::uint64_t existing_;  // the bytes on disk when the attempt began

  fsx::Fd file_;
  std::optional<std::string> error_;
  bool already_complete_ = false;
  std::uint64_t downloaded_ = 0, total_ = 0, window_bytes_ = 0;
  // Where this answer's body ends in the file, when the answer says so.
  std::optional<std::uint64_t> body_end_;
  Clock::time_point stream_start_, window_start_;

  std::optional<std::uint64_t> room_;
  std::uint64_t unmeasured_ = 0;
  bool measured_ = false;
};

// After a failed attempt: the pause before the next one in seconds, or none when the download
// ends here. The server's wish may lengthen the pause, never shorten it, and only up to the cap.
std::optional<std::uint64_t> retry_delay(std::uint32_t retries, const AttemptNotes& notes,
                                         const DownloadLimits& limits) {
  if (notes.final || retries >= kDownloadRetries) return std::nullopt;
  std::uint64_t delay_secs = kRetryDelaysSecs[retries];
  if (notes.retry_after_secs)
    delay_secs =
        std::max(delay_secs, std::min(*notes.retry_after_secs, limits.retry_after_cap_secs));
  return delay_secs;
}

}  // namespace

void retry_pause(const DownloadLimits& limits, std::chrono::milliseconds d, std::stop_token stop) {
  if (limits.sleep) return limits.sleep(d, stop);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

void to_json(Json& j, const DownloadRetrying& e) {
  j = Json{{"type", "retrying"},
           {"attempt", e.attempt},
           {"max_attempts", e.max_attempts},
           {"delay_secs", e.delay_secs},
           {"error", e.error}};
}

void to_json(Json& j, const DownloadEvent& event) {
  std::visit(Overload{
                 [&](const DownloadProgress& e) {
                   j = Json{{"type", "progress"},
                            {"downloaded", e.downloaded},
                            {"total", e.total},
                            {"bytes_per_sec", e.bytes_per_sec}};
                 },
                 [&](const DownloadRetrying& e) { to_json(j, e); },
                 [&](const DownloadDone&) {
                   j = Json{{"type", "done"}};
                 },
                 [&](const DownloadError& e) {
                   j = Json{{"type", "error"}, {"message", e.message}};
                 },
             },
             event);
}

Result<void> download_file(const std::string& url, const std::string& dest,
                           const std::function<void(const DownloadEvent&)>& on_event,
                           const DownloadOptions& options) {
  const DownloadLimits& limits = options.limits;
  const std::stop_token stop = options.stop;
  auto client = http::Client::build({.roots_pem = options.roots_pem, .env = options.env});
  if (!client) return fail("Failed to create HTTP client: " + client.error());

  std::optional<std::uint64_t> known_total;
  // A digest recorded earlier is of a file this call is about to change.
  written_digest::forget(dest);
  WrittenHash written;
  const AttemptContext context{url, dest, on_event, stop, limits, known_total, written};
  for (std::uint32_t retries = 0;; ++retries) {
    AttemptNotes notes;
    auto result = Attempt(context, notes).run(*client);
    if (result) {
      on_event(DownloadDone{});
      return {};
    }
    // Shutting down: nobody is left to retry for.
    if (stop.stop_requested()) return fail(kCancelled);
    const auto delay_secs = retry_delay(retries, notes, limits);
    if (!delay_secs) {
      std::string message = notes.final
                                ? result.error()
                                : "Download failed after " + std::to_string(kDownloadRetries) +
                                      " attempts: " + result.error();
      on_event(DownloadError{message});
      return fail(std::move(message));
    }
    on_event(DownloadRetrying{retries + 1, kDownloadRetries, *delay_secs, result.error()});
    retry_pause(limits, limits.pause_unit * static_cast<long>(*delay_secs), stop);
  }
}

}  // namespace velmar::commands
