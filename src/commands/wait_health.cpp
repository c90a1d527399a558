#include "commands/wait_health.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include "support/http.hpp"
#include "support/launcher_contract.hpp"
#include "support/overload.hpp"
#include "support/pause.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kOverrideVar = "VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE";
// The reader runs at most this far ahead of the wait; beyond it the connection is not read.
constexpr std::size_t kReadAhead = 64 * 1024;

Json service_json(const ServiceStatus& s) {
  return Json{{"name", s.name}, {"status", s.status}, {"since_secs", s.since_secs}};
}

std::optional<std::int64_t> as_i64(const json::Doc& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// Whether `url` names this machine's loopback, which no proxy could reach.
bool loopback_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    host = rest.substr(0, rest.find(']') + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t nanos_since(WaitClock& clock, WaitClock::time_point start) {
  const auto d = clock.now() - start;
  return std::chrono::duration_cast<nanoseconds>(d).count();
}

// What the reader thread hands the wait: the response status, body pieces, and how the
// exchange ended. Also where the change signal and the installer's shutdown wake the wait.
struct Feed {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<long> status;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool ended = false;
  http::Ending ending;
  bool woken = false;     // the change signal fired
  bool finished = false;  // the wait is done with this exchange

  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_all();
  }
};

// One GET of the stream, run on its own thread so that the wait can sleep on the change
// signal and the stream at once. It ends when the exchange ends or the wait is done with it;
// the wait always joins it before returning.
class Reader {
 public:
  Reader(http::Client& client, const std::string& url) : feed_(std::make_shared<Feed>()) {
    try {
      start(client, url);
    } catch (const std::system_error& e) {
      // No thread, no attempt: it counts as a failed one.
      feed_->ended = true;
      feed_->ending = {http::Outcome::failed, false, e.what()};
    }
  }

  ~Reader() {
    {
      std::lock_guard lock(feed_->mutex);
      feed_->finished = true;
    }
    feed_->cv.notify_all();
    stop_.request_stop();  // wakes the client's poll
    if (thread_.joinable()) thread_.join();
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Feed& feed() { return *feed_; }

 private:
  void start(http::Client& client, const std::string& url) {
    thread_ = std::thread([&client, url, feed = feed_, stop = stop_.get_token()] {
      http::Ending end = client.get(
          {.url = url, .stop = stop, .accept = "text/event-stream"},
          [&](const http::Head& head) {
            {
              std::lock_guard lock(feed->mutex);
              feed->status = head.status;
            }
            feed->cv.notify_all();
            return head.status >= 200 && head.status <= 299 ? http::Next::more : http::Next::stop;
          },
          [&](std::string_view piece) {
            std::unique_lock lock(feed->mutex);
            // Back-pressure: while the wait is not reading, neither is the connection.
            feed->cv.wait(lock, [&] { return feed->queued < kReadAhead || feed->finished; });
            if (feed->finished) return http::Next::stop;
            feed->chunks.emplace_back(piece);
            feed->queued += piece.size();
            lock.unlock();
            feed->cv.notify_all();
            return http::Next::more;
          });
      {
        std::lock_guard lock(feed->mutex);
        feed->ended = true;
        feed->ending = std::move(end);
      }
      feed->cv.notify_all();
    });
  }

  std::shared_ptr<Feed> feed_;
  std::stop_source stop_;
  std::thread thread_;
};

// Empties the slot, but only of this wait's own handle: a newer wait that has taken the slot
// meanwhile keeps it.
void release_slot(DeadlineSlot& slot, const WaitDeadline& mine) {
  std::lock_guard lock(slot.mutex);
  if (slot.current && slot.current->shared == mine.shared) slot.current.reset();
}

}  // namespace

void health::to_json(Json& j, const HealthEvent& event) {
  std::visit(Overload{
                 [&](const health::Connecting&) {
                   j = Json{{"kind", "connecting"}};
                 },
                 [&](const health::Connected&) {
                   j = Json{{"kind", "connected"}};
                 },
                 [&](const health::Snapshot& s) {
                   Json services = Json::array();
                   for (const auto& svc : s.snapshot.services)
                     services.push_back(service_json(svc));
                   j = Json{{"kind", "snapshot"},
                            {"uptime_secs", s.snapshot.uptime_secs},
                            {"services", std::move(services)},
                            {"all_healthy", s.snapshot.all_healthy},
                            {"shutting_down", s.snapshot.shutting_down}};
                 },
                 [&](const health::SoftDeadline&) {
                   j = Json{{"kind", "soft-deadline"}};
                 },
                 [&](const health::Timeout& t) {
                   j = Json{{"kind", "timeout"},
                            {"stuck", t.stuck},
                            {"playground_healthy", t.playground_healthy}};
                 },
                 [&](const health::Unreachable& u) {
                   j = Json{{"kind", "unreachable"}, {"reason", u.reason}};
                 },
                 [&](const health::ShuttingDown&) {
                   j = Json{{"kind", "shutting-down"}};
                 },
             },
             event);
}

ChangeSignal::Subscription::Subscription(ChangeSignal& signal, std::function<void()> wake)
    : signal_(signal) {
  std::lock_guard lock(signal_.mutex_);
  it_ = signal_.waiters_.insert(signal_.waiters_.end(), std::move(wake));
}

ChangeSignal::Subscription::~Subscription() {
  std::lock_guard lock(signal_.mutex_);
  signal_.waiters_.erase(it_);
}

void ChangeSignal::fire() {
  std::lock_guard lock(mutex_);
  for (auto& wake : waiters_) wake();
}

std::string launcher_health_url(const paths::Env& env) {
  if (auto v = env.getenv(kOverrideVar.data()); v && !v->empty() && paths::is_valid_utf8(*v))
    return *v;
  return std::string("http://") + launcher::kHost + ":" + std::to_string(launcher::kPort) +
         launcher::kHealthPath;
}

SseChunks parse_sse_chunks(std::string_view buffer) {
  SseChunks out;
  std::string data;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = buffer.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = buffer.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!data.empty()) out.payloads.push_back(std::move(data));
      data.clear();
      out.consumed = pos;
    } else if (line.starts_with("data: ")) {
      data.append(line.substr(6));
    } else if (line.starts_with("data:")) {
      data.append(line.substr(5));
    }
  }
  return out;
}

std::optional<HealthSnapshot> read_snapshot(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Doc& j = *parsed;
  auto field = [&](const json::Doc& obj, const char* key) -> const json::Doc* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  HealthSnapshot snap;
  const json::Doc* uptime = field(j, "uptime_secs");
  const json::Doc* services = field(j, "services");
  const json::Doc* all = field(j, "all_healthy");
  const json::Doc* down = field(j, "shutting_down");
  if (!uptime || !services || !all || !down) return std::nullopt;
  auto up = as_i64(*uptime);
  if (!up || !services->is_array() || !all->is_boolean() || !down->is_boolean())
    return std::nullopt;
  snap.uptime_secs = *up;
  snap.all_healthy = all->get<bool>();
  snap.shutting_down = down->get<bool>();
  for (const json::Doc& s : *services) {
    if (!s.is_object()) return std::nullopt;
    const json::Doc* name = field(s, "name");
    const json::Doc* status = field(s, "status");
    const json::Doc* since = field(s, "since_secs");
    if (!name || !status || !since || !name->is_string() || !status->is_string())
      return std::nullopt;
    auto secs = as_i64(*since);
    if (!secs) return std::nullopt;
    snap.services.push_back({name->get<std::string>(), status->get<std::string>(), *secs});
  }
  return snap;
}

health::Timeout timeout_event_from_snapshot(const std::optional<HealthSnapshot>& last) {
  health::Timeout t;
  if (!last) return t;
  for (const auto& s : last->services) {
    if (s.status != "healthy") t.stuck.push_back(s.name);
    if (s.name == "playground" && s.status == "healthy") t.playground_healthy = true;
  }
  return t;
}

Result<void> wait_for_services(const std::function<void(const HealthEvent&)>& on_event,
                               DeadlineSlot& slot, const WaitOptions& o) {
  const WaitLimits& lim = o.limits;
  WaitClock& clock = *o.clock;
  auto send = [&](const HealthEvent& e) {
    if (on_event) on_event(e);
  };
  send(health::Connecting{});

  const std::string url = launcher_health_url(o.env);
  auto client = http::Client::build({.direct = loopback_url(url)});
  if (!client) return fail("build HTTP client: " + client.error());

  // Connection attempts, within the window, with growing pauses between them.
  const auto window_end = clock.now() + lim.connect_window;
  auto pause = lim.first_pause;
  std::string last_failure;
  std::optional<Reader> reader;
  for (;;) {
    reader.emplace(*client, url);
    Feed& feed = reader->feed();
    // Each attempt is bounded by what is left of the window, so a launcher that accepts but
    // never answers still ends in "unreachable".
    const auto attempt_end = std::max(window_end, clock.now() + lim.min_attempt);
    bool connected = false;
    {
      std::stop_callback on_stop(o.stop, [&] { feed.wake(); });
      std::unique_lock lock(feed.mutex);
      clock.wait_until(lock, feed.cv, attempt_end,
                       [&] { return feed.status || feed.ended || o.stop.stop_requested(); });
      if (feed.status && *feed.status >= 200 && *feed.status <= 299) {
        connected = true;
      } else if (feed.status) {
        last_failure = "HTTP " + http::status_text(*feed.status) + " from launcher";
      } else if (feed.ended) {
        last_failure = feed.ending.error;
      } else {
        last_failure = "no answer from the launcher";
      }
    }
    if (o.stop.stop_requested()) return {};
    if (connected) break;
    reader.reset();
    // The launcher started last has ended and no other is named: nothing will answer, so say
    // so now, with how it ended, rather than at the window's end.
    if (auto ended =
            launcher::ended_launcher(launcher::pid_file(paths::lenient_install_dir(o.env)))) {
      send(health::Unreachable{"launcher unreachable after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  clock.now() - (window_end - lim.connect_window))
                                                  .count()) +
                               "s: velmar-launcher ended with " + process::describe(*ended)});
      return {};
    }
    if (clock.now() >= window_end) {
      send(health::Unreachable{
          "launcher unreachable after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(lim.connect_window).count()) +
          "s: " + last_failure});
      return {};
    }
    if (!pause_for(pause, o.stop, clock)) return {};
    pause = std::min(pause * 2, lim.max_pause);
  }

  send(health::Connected{});
  WaitDeadline mine{std::make_shared<WaitDeadline::Shared>(), clock.now()};
  mine.shared->deadline_ns = std::chrono::duration_cast<nanoseconds>(lim.hard_deadline).count();
  mine.shared->extension_ns = std::chrono::duration_cast<nanoseconds>(lim.extension).count();
  mine.shared->max_extensions = lim.max_extensions;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.current) {
      slot.current->shared->superseded.store(true, std::memory_order_release);
      slot.current->shared->changed.fire();
    }
    slot.current = std::make_shared<WaitDeadline>(mine.clone_handle());
  }

  Feed& feed = reader->feed();
  ChangeSignal::Subscription subscribed(mine.shared->changed, [&] { feed.wake(); });
  std::stop_callback on_stop(o.stop, [&] { feed.wake(); });
  utf8::StreamDecoder decoder;
  std::string buffer;
  std::optional<HealthSnapshot> last;
  bool soft_sent = false;
  bool timeout_sent = false;
  const std::int64_t soft_ns = std::chrono::duration_cast<nanoseconds>(lim.soft_deadline).count();

  auto end_normally = [&](HealthEvent record) {
    send(record);
    release_slot(slot, mine);
    return Result<void>{};
  };

  for (;;) {
    if (mine.shared->superseded.load(std::memory_order_acquire)) return {};
    // Closing the installer ends the wait without a record; the slot goes with the process.
    if (o.stop.stop_requested()) return {};
    const std::int64_t elapsed = nanos_since(clock, mine.start);
    if (!soft_sent && elapsed >= soft_ns) {
      soft_sent = true;
      send(health::SoftDeadline{});
    }
    const std::int64_t remaining = saturating_sub(mine.shared->deadline_ns.load(), elapsed);

    if (remaining <= 0) {
      if (!timeout_sent) {
        timeout_sent = true;
        send(timeout_event_from_snapshot(last));
      }
      std::unique_lock lock(feed.mutex);
      clock.wait_until(lock, feed.cv, clock.now() + lim.cycle, [&] { return feed.woken; });
      feed.woken = false;
      continue;
    }

    timeout_sent = false;
    std::string chunk;
    bool ended = false;
    {
      std::unique_lock lock(feed.mutex);
      const auto wait = std::min<nanoseconds>(nanoseconds(remaining), lim.cycle);
      clock.wait_until(lock, feed.cv, clock.now() + wait,
                       [&] { return !feed.chunks.empty() || feed.ended || feed.woken; });
      if (feed.woken) {
        feed.woken = false;
        continue;
      }
      if (!feed.chunks.empty()) {
        chunk = std::move(feed.chunks.front());
        feed.chunks.pop_front();
        feed.queued -= chunk.size();
        lock.unlock();
        feed.cv.notify_all();
      } else if (feed.ended) {
        ended = true;
      } else {
        continue;  // a quiet second: next cycle
      }
    }
    if (ended) {
      const http::Ending& end = feed.ending;
      if (end.outcome == http::Outcome::completed)
        return end_normally(health::Unreachable{"stream closed unexpectedly"});
      return end_normally(health::Unreachable{"stream error: " + end.error});
    }

    buffer += decoder.feed(chunk);
    SseChunks framed = parse_sse_chunks(buffer);
    buffer.erase(0, framed.consumed);
    for (const std::string& payload : framed.payloads) {
      auto snap = read_snapshot(payload);
      if (!snap) continue;
      last = *snap;
      send(health::Snapshot{*snap});
      if (snap->shutting_down) return end_normally(health::ShuttingDown{});
      if (snap->all_healthy) {
        release_slot(slot, mine);
        return {};
      }
    }
    if (buffer.size() > lim.max_event_bytes)
      return end_normally(health::Unreachable{"stream error: event larger than 1 MiB"});
  }
}

std::optional<std::int64_t> extend_wait_deadline(DeadlineSlot& slot) {
  WaitDeadline handle;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.current) return std::nullopt;
    handle = slot.current->clone_handle();
  }
  auto& shared = *handle.shared;
  std::uint32_t count = shared.extensions.load();
  do {
    if (count >= shared.max_extensions) return std::nullopt;
  } while (!shared.extensions.compare_exchange_weak(count, count + 1));
  const std::int64_t deadline =
      shared.deadline_ns.fetch_add(shared.extension_ns) + shared.extension_ns;
  shared.changed.fire();
  return std::max<std::int64_t>(deadline, 0) / 1'000'000'000;
}

}  // namespace velmar::commands
