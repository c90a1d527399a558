#pragma once
// Follows the launcher's health stream until every service is healthy, the launcher shuts
// down or cannot be reached, relaying what it learns as HealthEvent records. A soft
// deadline tells the page start-up is slow; a hard deadline, which the user may push back a
// few times, tells it which services are stuck.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/pause.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct ServiceStatus {
  std::string name;
  std::string status;
  std::int64_t since_secs = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct HealthSnapshot {
  std::int64_t uptime_secs = 0;
  std::vector<ServiceStatus> services;
  bool all_healthy = false;
  bool shutting_down = false;
  bool operator==(const HealthSnapshot&) const = default;
};

namespace health {
struct Connecting {};
struct Connected {};
struct Snapshot {
  HealthSnapshot snapshot;
};
struct SoftDeadline {};
struct Timeout {
  std::vector<std::string> stuck;
  bool playground_healthy = false;
};
struct Unreachable {
  std::string reason;
};
struct ShuttingDown {};
}  // namespace health

using HealthEvent =
    std::variant<health::Connecting, health::Connected, health::Snapshot, health::SoftDeadline,
                 health::Timeout, health::Unreachable, health::ShuttingDown>;
namespace health {
// Found through the variant's alternatives, which live here.
void to_json(Json& j, const HealthEvent& event);
}  // namespace health

// Wakes every wait that is waiting on it when it fires; a firing that finds none is lost.
class ChangeSignal {
 public:
  class Subscription {
   public:
    Subscription(ChangeSignal& signal, std::function<void()> wake);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    ChangeSignal& signal_;
    std::list<std::function<void()>>::iterator it_;
  };
  void fire();

 private:
  std::mutex mutex_;
  std::list<std::function<void()>> waiters_;
};

// The handle of one running health wait. Copies share the deadline, the extension count,
// the change signal and the superseded flag; the start instant is copied.
struct WaitDeadline {
  struct Shared {
    std::atomic<std::int64_t> deadline_ns;  // from the start instant to the hard deadline
    std::atomic<std::uint32_t> extensions{0};
    ChangeSignal changed;
    std::atomic<bool> superseded{false};
    // What one extension adds and how many there may be, fixed when the wait starts.
    std::int64_t extension_ns = 0;
    std::uint32_t max_extensions = 0;
  };
  std::shared_ptr<Shared> shared;
  std::chrono::steady_clock::time_point start;

  WaitDeadline clone_handle() const { return *this; }
};

// The running wait's handle, shared by the wait and its extension; starts empty. The
// command table makes one and hands it to both commands.
struct DeadlineSlot {
  std::mutex mutex;
  std::shared_ptr<WaitDeadline> current;
};

struct WaitLimits {
  std::chrono::milliseconds connect_window{20'000};
  std::chrono::milliseconds first_pause{200};
  std::chrono::milliseconds max_pause{2'000};
  // One connection attempt may take what is left of the window, but never less than this,
  // so that an attempt started at the window's end still gets its answer.
  std::chrono::milliseconds min_attempt{1'000};
  std::chrono::nanoseconds soft_deadline{std::chrono::seconds(90)};
  std::chrono::nanoseconds hard_deadline{std::chrono::seconds(180)};
  std::chrono::nanoseconds extension{std::chrono::seconds(60)};
  std::uint32_t max_extensions = 3;
  // Longest wait for stream data, and the pause between cycles after the hard deadline.
  std::chrono::milliseconds cycle{1'000};
  // An event still unfinished at this size ends the wait as a stream error.
  std::size_t max_event_bytes = 1024 * 1024;
};

// "http://127.0.0.1:5199/api/launcher-health/stream", or VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE
// when that is set, valid UTF-8 and not empty.
std::string launcher_health_url(const paths::Env& env = paths::system_env());

// The framing of the stream: how many bytes of `buffer` belong to finished events, and
// their data, in order. An unfinished event is left for the next call.
struct SseChunks {
  std::size_t consumed = 0;
  std::vector<std::string> payloads;
};
SseChunks parse_sse_chunks(std::string_view buffer);

// A snapshot read strictly: all four fields, all three of each service, integers within
// their types; other keys ignored. Anything else is not a snapshot.
std::optional<HealthSnapshot> read_snapshot(std::string_view payload);

health::Timeout timeout_event_from_snapshot(const std::optional<HealthSnapshot>& last);

struct WaitOptions {
  paths::Env env = paths::system_env();
  WaitLimits limits;
  std::stop_token stop;
  // The time the wait reads and sleeps on. Never null; outlives the wait.
  WaitClock* clock = &steady_wait_clock();
};

// Fails only when the HTTP client cannot be created ("build HTTP client: {}"); every other
// outcome is told through the records.
Result<void> wait_for_services(const std::function<void(const HealthEvent&)>& on_event,
                               DeadlineSlot& slot, const WaitOptions& options = {});

// Pushes the running wait's hard deadline back by one extension: the new deadline in whole
// seconds after the wait's start, or none when no wait runs or it has no extension left.
std::optional<std::int64_t> extend_wait_deadline(DeadlineSlot& slot);

}  // namespace velmar::commands
