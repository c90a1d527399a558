#pragma once
// The download engine: fetches a release archive into a file, resuming from the bytes
// already on disk, retrying failed attempts after growing pauses, and reporting progress.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0 while unknown
  std::uint64_t bytes_per_sec = 0;
};
struct DownloadRetrying {
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_secs = 0;
  std::string error;
};
struct DownloadDone {};
struct DownloadError {
  std::string message;
};
using DownloadEvent = std::variant<DownloadProgress, DownloadRetrying, DownloadDone, DownloadError>;
void to_json(Json& j, const DownloadEvent& event);
// The retry record, the same for every command that fetches with retries.
void to_json(Json& j, const DownloadRetrying& event);

inline constexpr std::uint32_t kDownloadRetries = 5;
// The pause before each retry, in units of DownloadLimits::pause_unit (seconds).
inline constexpr std::array<std::uint64_t, kDownloadRetries> kRetryDelaysSecs{1, 2, 4, 8, 16};

// A download is refused when its file system would be left with less than this free.
inline constexpr std::uint64_t kDiskSpaceMargin = 64ull << 20;
// While a body of unknown length arrives, the free space is measured again at least after
// this many bytes.
inline constexpr std::uint64_t kFreeSpaceCheckEvery = 8ull << 20;

struct DownloadLimits {
  std::chrono::milliseconds attempt{std::chrono::seconds(600)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};  // per wait for a chunk
  std::chrono::milliseconds progress_interval{500};
  // A retry announced with `delay_secs` n pauses for n of these.
  std::chrono::milliseconds pause_unit{std::chrono::seconds(1)};
  // The longest pause a server's Retry-After may ask for, in seconds (pause units).
  std::uint64_t retry_after_cap_secs = 60;
  // The free bytes on the file system of the open destination (none: unknown, so not checked).
  std::function<std::optional<std::uint64_t>(int fd)> free_space = fsx::free_bytes;
  // Seams, each left empty for the real thing: the clock a Retry-After date is read against;
  // the pause between attempts, which must return early once `stop` is requested.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::function<void(std::chrono::milliseconds, std::stop_token stop)> sleep;
};

// The pause before a retry: through the limits' sleep seam when set, else `d` unless a stop
// is requested first.
void retry_pause(const DownloadLimits& limits, std::chrono::milliseconds d, std::stop_token stop);

struct DownloadOptions {
  // Read for VELMAR_EXTRA_CA_CERTS.
  paths::Env env = paths::system_env();
  DownloadLimits limits;
  // Requested when the installer shuts down: the download ends as "download cancelled".
  std::stop_token stop;
  // The roots servers are checked against; tests pass their own CA.
  std::string_view roots_pem = http::builtin_roots();
};

// Downloads `url` into `dest`. Events are delivered on the calling thread, in order.
// An answer whose remaining length does not fit on the destination's file system with
// kDiskSpaceMargin to spare ends the call at once: retrying cannot make room. A body of
// unknown length ends the call the same way when writing it would leave less than the margin.
// A 503 or 429 with Retry-After stretches the next pause to what the server asks, up to the cap.
Result<void> download_file(const std::string& url, const std::string& dest,
                           const std::function<void(const DownloadEvent&)>& on_event,
                           const DownloadOptions& options = {});

}  // namespace velmar::commands
