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

// One attempt: resume from the bytes on disk, stream the body into the file.
//
// `known_total` is what earlier answers of this call said the complete file measures; an
// answer that contradicts it is not used.
//
// Each call of the command runs on its own thread, so the file work done here between
// chunks holds up only this download; the stall clock restarts after each chunk is written.
Result<void> attempt(http::Client& client, const std::string& url, const std::string& dest,
                     const std::function<void(const DownloadEvent&)>& emit, std::stop_token stop,
                     const DownloadLimits& limits, std::optional<std::uint64_t>& known_total,
                     AttemptNotes& notes, WrittenHash& written) {
  const auto deadline = Clock::now() + limits.attempt;

  // The temp dir may be shared with other users: only our own plain file is resumed.
  const std::uint64_t existing = fsx::own_file_size(dest).value_or(0);

  std::optional<std::string> range;
  if (existing > 0) range = "bytes=" + std::to_string(existing) + "-";
  const http::Request request{.url = url,
                              .range = std::move(range),
                              .stall_limit = limits.stall,
                              .deadline = deadline,
                              .stop = stop};

  fsx::Fd file;
  std::optional<std::string> error;
  bool already_complete = false;
  std::uint64_t downloaded = 0, total = 0, window_bytes = 0;
  // Where this answer's body ends in the file, when the answer says so.
  std::optional<std::uint64_t> body_end;
  Clock::time_point stream_start, window_start;

  // A file of ours that the server has nothing to add to is complete, unless the server or an
  // earlier answer names another length: then the bytes on disk are not the server's file,
  // and the next attempt starts it again from zero. Without a length in the answer the file
  // is taken as it is; the checksum that follows decides.
  auto range_not_satisfiable = [&](const http::Head& head) -> std::optional<std::string> {
    const std::string text = "HTTP error: " + http::status_text(head.status);
    if (existing == 0) return text;
    const auto named = unsatisfied_length(head.content_range);
    for (auto expected : {named, known_total}) {
      if (expected && *expected != existing) {
        written.valid = false;
        if (auto emptied = fsx::open_own_file(dest, fsx::OpenFor::truncate); !emptied)
          return "Failed to open destination file: " + emptied.error();
        return text + " (the file holds " + std::to_string(existing) + " of " +
               std::to_string(*expected) + " bytes; starting it again)";
      }
    }
    return std::nullopt;
  };

  // A partial answer continues the file only where it stands and as long as it was. To a
  // request without a range, one that starts at the first byte is a fresh download.
  auto check_partial = [&](const http::Head& head) -> std::optional<std::string> {
    const std::string prefix = "Unusable partial response: ";
    auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
    if (existing == 0 && (!range || range->first != 0)) return prefix + "no range was requested";
    if (!range) return prefix + "missing or invalid Content-Range";
    if (range->first != existing)
      return prefix + "it starts at byte " + std::to_string(range->first) + ", not at " +
             std::to_string(existing);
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
    body_end = range->last + 1;
    total = range->complete.value_or(*body_end);
    if (range->complete) known_total = range->complete;
    return std::nullopt;
  };

  auto no_room = [&](std::uint64_t needed, std::uint64_t free) {
    // Chosen before it is built: GCC 12 warns (-Wrestrict, a false positive) on assigning "."
    // to a string that holds a path.
    const std::filesystem::path parent = std::filesystem::path(dest).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    // The margin is named apart: folded into the figure needed, a few bytes short would read
    // "needs 64.0 MB more but only 64.0 MB is free".
    return "Not enough disk space in " + folder + ": the download needs " + format::bytes(needed) +
           " more and keeps " + std::to_string(kDiskSpaceMargin >> 20) + " MB free, but only " +
           format::bytes(free) + " is free";
  };
  auto with_margin = [](std::uint64_t n) {
    return n > UINT64_MAX - kDiskSpaceMargin ? UINT64_MAX : n + kDiskSpaceMargin;
  };

  // The answer's remaining length must fit with the margin to spare; the file is already
  // open (a restart has given back what the old bytes held).
  auto check_space = [&](std::uint64_t remaining) -> std::optional<std::string> {
    const auto free = limits.free_space(file.get());
    const std::uint64_t needed = with_margin(remaining);
    if (!free || *free >= needed) return std::nullopt;
    return no_room(remaining, *free);
  };

  // A body without a length is held to the margin as it arrives: what may still be written
  // before the margin is reached (none: the free space cannot be told), measured again after
  // kFreeSpaceCheckEvery bytes or when a chunk would not fit.
  std::optional<std::uint64_t> room;
  std::uint64_t unmeasured = 0;
  bool measured = false;
  auto keep_floor = [&](std::uint64_t incoming) -> std::optional<std::string> {
    if (!measured || unmeasured + incoming >= kFreeSpaceCheckEvery || (room && incoming > *room)) {
      measured = true;
      unmeasured = 0;
      room.reset();
      if (const auto free = limits.free_space(file.get())) {
        if (*free < with_margin(incoming)) return no_room(incoming, *free);
        room = *free - kDiskSpaceMargin;
      }
    }
    if (room) *room -= incoming;
    unmeasured += incoming;
    return std::nullopt;
  };

  auto on_head = [&](const http::Head& head) {
    if ((head.status == 503 || head.status == 429) && head.retry_after) {
      const auto now = limits.wall_clock ? limits.wall_clock() : std::chrono::system_clock::now();
      notes.retry_after_secs = http::parse_retry_after(*head.retry_after, now);
    }
    if (head.status == 416) {
      error = range_not_satisfiable(head);
      already_complete = !error;
      return http::Next::stop;
    }
    if (head.status < 200 || head.status > 299) {
      error = "HTTP error: " + http::status_text(head.status);
      return http::Next::stop;
    }
    const bool resuming = head.status == 206 && existing > 0;
    if (head.status == 206) {
      error = check_partial(head);
      if (error) return http::Next::stop;
    } else {
      total = head.content_length.value_or(0);
      body_end = head.content_length;
      known_total = head.content_length;
    }
    auto opened =
        fsx::open_own_file(dest, resuming ? fsx::OpenFor::append : fsx::OpenFor::truncate);
    if (!opened) {
      error = "Failed to open destination file: " + opened.error();
      return http::Next::stop;
    }
    // The range continues the file as it was measured; appended elsewhere it is garbage.
    if (resuming && opened->size != existing) {
      error = "Failed to open destination file: its size changed from " + std::to_string(existing) +
              " to " + std::to_string(opened->size) + " bytes";
      return http::Next::stop;
    }
    file = std::move(opened->fd);
    downloaded = resuming ? existing : 0;
    if (!resuming) {
      written.hasher = sha256::Hasher();
      written.hashed = 0;
      written.valid = true;
    } else if (written.valid) {
      written.valid = written.hashed == existing && written.left &&
                      written_digest::identity_of_fd(file.get()) == written.left;
    }
    error = body_end ? check_space(*body_end - downloaded) : keep_floor(0);
    if (error) {
      notes.final = true;
      return http::Next::stop;
    }
    stream_start = window_start = Clock::now();
    return http::Next::more;
  };

  auto on_chunk = [&](std::string_view chunk) {
    // Bytes past the end the answer announced are not part of the file (downloaded never
    // passes body_end: the transfer stops when it gets there).
    if (body_end) chunk = chunk.substr(0, *body_end - downloaded);
    if (!body_end) {
      error = keep_floor(chunk.size());
      if (error) {
        notes.final = true;
        return http::Next::stop;
      }
    }
    if (auto w = fsx::write_all(file.get(), chunk); !w) {
      written.valid = false;  // part of the chunk may be on disk
      error = "Write error: " + w.error();
      return http::Next::stop;
    }
    if (written.valid) {
      written.hasher.update(chunk);
      written.hashed += chunk.size();
    }
    downloaded += chunk.size();
    window_bytes += chunk.size();
    const auto now = Clock::now();
    if (now - window_start >= limits.progress_interval) {
      emit(DownloadProgress{downloaded, total, rate(window_bytes, now - window_start)});
      window_bytes = 0;
      window_start = Clock::now();
    }
    // Whatever the server sends past the expected end is not read.
    const bool ended = (total > 0 && downloaded >= total) || (body_end && downloaded >= *body_end);
    return ended ? http::Next::stop : http::Next::more;
  };

  const http::Ending end = client.get(request, on_head, on_chunk);
  if (file.get() >= 0) written.left = written_digest::identity_of_fd(file.get());

  if (already_complete) {
    emit(DownloadProgress{existing, existing, 0});
    return {};
  }
  if (error) return fail(*error);
  switch (end.outcome) {
    case http::Outcome::completed:
    case http::Outcome::stopped:
      break;
    case http::Outcome::failed:
      return fail((end.head_received ? "Stream error: " : "HTTP request failed: ") + end.error);
    case http::Outcome::stalled:
      // Before the head, the bytes on disk are all there is.
      return fail("stream stalled with no data for " + seconds_text(limits.stall) +
                  "s (downloaded " + std::to_string(end.head_received ? downloaded : existing) +
                  " / " + std::to_string(total) + ")");
    case http::Outcome::expired:
      return fail("download attempt exceeded " + seconds_text(limits.attempt) + "s; aborting");
    case http::Outcome::cancelled:
      return fail(kCancelled);
  }
  // A body that ends early without a length to hold it to (a resumed answer sent chunked,
  // or closed mid-way) leaves the file short: never complete.
  if (total > 0 && downloaded < total)
    return fail("Stream error: the body ended after " + std::to_string(downloaded) + " of " +
                std::to_string(total) + " bytes");

  if (auto c = close_file(file); !c) return fail("Flush error: " + c.error());
  if (written.valid && written.left && written.hashed == downloaded &&
      static_cast<std::uint64_t>(written.left->size) == downloaded)
    written_digest::remember(dest, *written.left, written.hasher.hex_final());
  emit(DownloadProgress{downloaded, downloaded, rate(downloaded, Clock::now() - stream_start)});
  return {};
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

  std::uint32_t retries = 0;
  std::optional<std::uint64_t> known_total;
  // A digest recorded earlier is of a file this call is about to change.
  written_digest::forget(dest);
  WrittenHash written;
  for (;;) {
    AttemptNotes notes;
    auto result = attempt(*client, url, dest, on_event, stop, limits, known_total, notes, written);
    if (result) {
      on_event(DownloadDone{});
      return {};
    }
    // Shutting down: nobody is left to retry for.
    if (stop.stop_requested()) return fail(kCancelled);
    if (notes.final) {
      on_event(DownloadError{result.error()});
      return fail(result.error());
    }
    if (retries >= kDownloadRetries) {
      std::string message = "Download failed after " + std::to_string(kDownloadRetries) +
                            " attempts: " + result.error();
      on_event(DownloadError{message});
      return fail(std::move(message));
    }
    std::uint64_t delay_secs = kRetryDelaysSecs[retries++];
    // The server's wish may lengthen the pause, never shorten it, and only up to the cap.
    if (notes.retry_after_secs)
      delay_secs =
          std::max(delay_secs, std::min(*notes.retry_after_secs, limits.retry_after_cap_secs));
    on_event(DownloadRetrying{retries, kDownloadRetries, delay_secs, result.error()});
    retry_pause(limits, limits.pause_unit * static_cast<long>(delay_secs), stop);
  }
}

}  // namespace velmar::commands
