#pragma once
// The download engine: fetches a release archive into a file, resuming from the bytes
// already on disk, retrying failed attempts after growing pauses, and reporting progress.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "support/http.hpp"
#include "support/json.hpp"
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

inline constexpr std::uint32_t kDownloadRetries = 5;
// The pause before each retry, in units of DownloadLimits::pause_unit (seconds).
inline constexpr std::array<std::uint64_t, kDownloadRetries> kRetryDelaysSecs{1, 2, 4, 8, 16};

struct DownloadLimits {
  std::chrono::milliseconds attempt{std::chrono::seconds(600)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};  // per wait for a chunk
  std::chrono::milliseconds progress_interval{500};
  // A retry announced with `delay_secs` n pauses for n of these.
  std::chrono::milliseconds pause_unit{std::chrono::seconds(1)};
};

// Downloads `url` into `dest`. Events are delivered on the calling thread, in order.
Result<void> download_file(const std::string& url, const std::string& dest,
                           const std::function<void(const DownloadEvent&)>& on_event,
                           std::stop_token stop = {},
                           std::string_view roots_pem = http::builtin_roots(),
                           const DownloadLimits& limits = {});

}  // namespace velmar::commands
