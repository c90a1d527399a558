#include "commands/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/fs.hpp"

namespace velmar::commands {

namespace {

using Clock = http::Clock;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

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

// One attempt: resume from the bytes on disk, stream the body into the file.
//
// Each call of the command runs on its own thread, so the file work done here between
// chunks holds up only this download; the stall clock restarts after each chunk is written.
Result<void> attempt(http::Client& client, const std::string& url, const std::string& dest,
                     const std::function<void(const DownloadEvent&)>& emit, std::stop_token stop,
                     const DownloadLimits& limits) {
  const auto deadline = Clock::now() + limits.attempt;

  std::uint64_t existing = 0;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && st.st_size > 0)
    existing = static_cast<std::uint64_t>(st.st_size);

  http::Request request{url, std::nullopt, limits.stall, deadline, stop};
  if (existing > 0) request.range = "bytes=" + std::to_string(existing) + "-";

  fsx::Fd file;
  std::optional<std::string> error;
  bool already_complete = false;
  std::uint64_t downloaded = 0, total = 0, window_bytes = 0;
  Clock::time_point stream_start, window_start;

  auto on_head = [&](const http::Head& head) {
    if (head.status == 416) {
      already_complete = true;
      return http::Next::stop;
    }
    if (head.status < 200 || head.status > 299) {
      error = "HTTP error: " + http::status_text(head.status);
      return http::Next::stop;
    }
    const bool resuming = head.status == 206 && existing > 0;
    const std::uint64_t length = head.content_length.value_or(0);
    const int mode = resuming ? O_APPEND : O_TRUNC;
    file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666));
    if (file.get() < 0) {
      error = "Failed to open destination file: " + fsx::error_text(errno);
      return http::Next::stop;
    }
    total = resuming ? existing + length : length;
    downloaded = resuming ? existing : 0;
    stream_start = window_start = Clock::now();
    return http::Next::more;
  };

  auto on_chunk = [&](std::string_view chunk) {
    if (auto w = fsx::write_all(file.get(), chunk); !w) {
      error = "Write error: " + w.error();
      return http::Next::stop;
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
    return total > 0 && downloaded >= total ? http::Next::stop : http::Next::more;
  };

  const http::Ending end = client.get(request, on_head, on_chunk);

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
      return fail("stream stalled with no data for " + seconds_text(limits.stall) +
                  "s (downloaded " + std::to_string(downloaded) + " / " + std::to_string(total) +
                  ")");
    case http::Outcome::expired:
      return fail("download attempt exceeded " + seconds_text(limits.attempt) + "s; aborting");
    case http::Outcome::cancelled:
      return fail(kCancelled);
  }

  if (auto c = close_file(file); !c) return fail("Flush error: " + c.error());
  emit(DownloadProgress{downloaded, downloaded, rate(downloaded, Clock::now() - stream_start)});
  return {};
}

// Sleeps for `d` unless the stop token is requested first.
void pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

void to_json(Json& j, const DownloadEvent& event) {
  std::visit(Overload{
                 [&](const DownloadProgress& e) {
                   j = Json{{"type", "progress"},
                            {"downloaded", e.downloaded},
                            {"total", e.total},
                            {"bytes_per_sec", e.bytes_per_sec}};
                 },
                 [&](const DownloadRetrying& e) {
                   j = Json{{"type", "retrying"},
                            {"attempt", e.attempt},
                            {"max_attempts", e.max_attempts},
                            {"delay_secs", e.delay_secs},
                            {"error", e.error}};
                 },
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
                           std::stop_token stop, std::string_view roots_pem,
                           const DownloadLimits& limits) {
  auto client = http::Client::build({roots_pem, std::nullopt});
  if (!client) return fail("Failed to create HTTP client: " + client.error());

  std::uint32_t retries = 0;
  for (;;) {
    auto result = attempt(*client, url, dest, on_event, stop, limits);
    if (result) {
      on_event(DownloadDone{});
      return {};
    }
    // Shutting down: nobody is left to retry for.
    if (stop.stop_requested()) return fail(kCancelled);
    if (retries >= kDownloadRetries) {
      std::string message = "Download failed after " + std::to_string(kDownloadRetries) +
                            " attempts: " + result.error();
      on_event(DownloadError{message});
      return fail(std::move(message));
    }
    const std::uint64_t delay_secs = kRetryDelaysSecs[retries++];
    on_event(DownloadRetrying{retries, kDownloadRetries, delay_secs, result.error()});
    pause(limits.pause_unit * static_cast<long>(delay_secs), stop);
  }
}

}  // namespace velmar::commands
