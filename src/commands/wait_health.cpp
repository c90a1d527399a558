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

namespace {

// One wait, in the steps it runs: connect (attempts within the connection window until the
// stream answers), then, until the wait is over, read (the next piece of the stream, the soft
// and hard deadlines told as they pass) and decide (what each snapshot means for the wait).
class HealthWait {
 public:
  HealthWait(const std::function<void(const HealthEvent&)>& on_event, DeadlineSlot& slot,
             const WaitOptions& o)
      : on_event_(on_event), slot_(slot), o_(o), lim_(o.limits), clock_(*o.clock) {}

  Result<void> run() {
    send(health::Connecting{});
    const std::string url = launcher_health_url(o_.env);
    auto client = http::Client::build({.direct = loopback_url(url)});
    if (!client) return fail("build HTTP client: " + client.error());
    client_.emplace(std::move(*client));
    if (!connect(url)) return {};

    send(health::Connected{});
    take_slot();
    Feed& feed = reader_->feed();
    ChangeSignal::Subscription subscribed(mine_.shared->changed, [&] { feed.wake(); });
    std::stop_callback on_stop(o_.stop, [&] { feed.wake(); });
    for (;;) {
      std::string chunk;
      switch (read(chunk)) {
        case Got::over:
          return {};
        case Got::nothing:
          break;
        case Got::end:
          end_stream();
          return {};
        case Got::data:
          if (decide(chunk) == Verdict::over) return {};
          break;
      }
    }
  }

 private:
  enum class Got { nothing, data, end, over };
  enum class Verdict { wait_on, over };

  void send(const HealthEvent& e) {
    if (on_event_) on_event_(e);
  }

  // The wait's last record; the slot is left to a newer wait, if one has taken it.
  void end_with(HealthEvent record) {
    send(record);
    release_slot(slot_, mine_);
  }

  // ---- connect ----

  // Connection attempts, within the window, with growing pauses between them. False when the
  // wait is over without a stream (told, unless the installer is closing).
  bool connect(const std::string& url) {
    const auto window_start = clock_.now();
    const auto window_end = window_start + lim_.connect_window;
    auto pause = lim_.first_pause;
    std::string last_failure;
    for (;;) {
      reader_.emplace(*client_, url);
      auto failure = first_answer(window_end);
      if (o_.stop.stop_requested()) return false;
      if (!failure) return true;
      last_failure = std::move(*failure);
      reader_.reset();
      // The launcher started last has ended and no other is named: nothing will answer, so
      // say so now, with how it ended, rather than at the window's end.
      if (auto ended =
              launcher::ended_launcher(launcher::pid_file(paths::lenient_install_dir(o_.env)))) {
        send(health::Unreachable{"launcher unreachable after " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    clock_.now() - window_start)
                                                    .count()) +
                                 "s: velmar-launcher ended with " + process::describe(*ended)});
        return false;
      }
      if (clock_.now() >= window_end) {
        send(health::Unreachable{
            "launcher unreachable after " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(lim_.connect_window).count()) +
            "s: " + last_failure});
        return false;
      }
      if (!pause_for(pause, o_.stop, clock_)) return false;
      pause = std::min(pause * 2, lim_.max_pause);
    }
  }

  // How the reader's attempt answered: none when the stream is open, else why it failed. Each
  // attempt is bounded by what is left of the window, so a launcher that accepts but never answers
  // still ends in "unreachable".
  std::optional<std::string> first_answer(WaitClock::time_point window_end) {
    Feed& feed = reader_->feed();
    const auto attempt_end = std::max(window_end, clock_.now() + lim_.min_attempt);
    std::stop_callback on_stop(o_.stop, [&] { feed.wake(); });
    std::unique_lock lock(feed.mutex);
    clock_.wait_until(lock, feed.cv, attempt_end,
                      [&] { return feed.status || feed.ended || o_.stop.stop_requested(); });
    if (feed.status && *feed.status >= 200 && *feed.status <= 299) return std::nullopt;
    if (feed.status) return "HTTP " + http::status_text(*feed.status) + " from launcher";
    if (feed.ended) return feed.ending.error;
    return "no answer from the launcher";
  }

  // This wait's deadline goes into the slot, where extensions find it; a wait it replaces
  // is told that it is superseded.
  void take_slot() {
    mine_ = WaitDeadline{std::make_shared<WaitDeadline::Shared>(), clock_.now()};
    mine_.shared->deadline_ns = std::chrono::duration_cast<nanoseconds>(lim_.hard_deadline).count();
    mine_.shared->extension_ns = std::chrono::duration_cast<nanoseconds>(lim_.extension).count();
    mine_.shared->max_extensions = lim_.max_extensions;
    std::lock_guard lock(slot_.mutex);
    if (slot_.current) {
      slot_.current->shared->superseded.store(true, std::memory_order_release);
      slot_.current->shared->changed.fire();
    }
    slot_.current = std::make_shared<WaitDeadline>(mine_.clone_handle());
  }

  // ---- read ----

  // The next piece of the stream into `chunk`, waiting at most one cycle (nothing, when none
  // came). Past the hard deadline the stream is not read: the wait sleeps a cycle at a time
  // until an extension or the change signal. Over when superseded or the installer is
  // closing: the wait ends without a record, and the slot goes with the process.
  Got read(std::string& chunk) {
    if (mine_.shared->superseded.load(std::memory_order_acquire)) return Got::over;
    if (o_.stop.stop_requested()) return Got::over;
    const std::int64_t elapsed = nanos_since(clock_, mine_.start);
    if (!soft_sent_ && elapsed >= soft_ns()) {
      soft_sent_ = true;
      send(health::SoftDeadline{});
    }
    const std::int64_t remaining = saturating_sub(mine_.shared->deadline_ns.load(), elapsed);
    Feed& feed = reader_->feed();
    if (remaining <= 0) {
      if (!timeout_sent_) {
        timeout_sent_ = true;
        send(timeout_event_from_snapshot(last_));
      }
      std::unique_lock lock(feed.mutex);
      clock_.wait_until(lock, feed.cv, clock_.now() + lim_.cycle, [&] { return feed.woken; });
      feed.woken = false;
      return Got::nothing;
    }
    timeout_sent_ = false;
    std::unique_lock lock(feed.mutex);
    const auto wait = std::min<nanoseconds>(nanoseconds(remaining), lim_.cycle);
    clock_.wait_until(lock, feed.cv, clock_.now() + wait,
                      [&] { return !feed.chunks.empty() || feed.ended || feed.woken; });
    if (feed.woken) {
      feed.woken = false;
      return Got::nothing;
    }
    if (!feed.chunks.empty()) {
      chunk = std::move(feed.chunks.front());
      feed.chunks.pop_front();
      feed.queued -= chunk.size();
      lock.unlock();
      feed.cv.notify_all();
      return Got::data;
    }
    return feed.ended ? Got::end : Got::nothing;  // nothing: a quiet cycle
  }

  std::int64_t soft_ns() const {
    return std::chrono::duration_cast<nanoseconds>(lim_.soft_deadline).count();
  }

  // The stream ended before the services were healthy.
  void end_stream() {
    const http::Ending& end = reader_->feed().ending;
    end_with(health::Unreachable{end.outcome == http::Outcome::completed
                                     ? std::string("stream closed unexpectedly")
                                     : "stream error: " + end.error});
  }

  // ---- decide ----

  // Each finished event of the stream is told and decided on; an event that never finishes
  // ends the wait once it is too large.
  Verdict decide(const std::string& chunk) {
    buffer_ += decoder_.feed(chunk);
    SseChunks framed = parse_sse_chunks(buffer_);
    buffer_.erase(0, framed.consumed);
    for (const std::string& payload : framed.payloads) {
      auto snap = read_snapshot(payload);
      if (!snap) continue;
      last_ = *snap;
      send(health::Snapshot{*snap});
      if (decide(*snap) == Verdict::over) return Verdict::over;
    }
    if (buffer_.size() > lim_.max_event_bytes) {
      end_with(health::Unreachable{"stream error: event larger than 1 MiB"});
      return Verdict::over;
    }
    return Verdict::wait_on;
  }

  // What one snapshot means for the wait.
  Verdict decide(const HealthSnapshot& snap) {
    if (snap.shutting_down) {
      end_with(health::ShuttingDown{});
      return Verdict::over;
    }
    if (snap.all_healthy) {
      release_slot(slot_, mine_);
      return Verdict::over;
    }
    return Verdict::wait_on;
  }

  const std::function<void(const HealthEvent&)>& on_event_;
  DeadlineSlot& slot_;
  const WaitOptions& o_;
  const WaitLimits& lim_;
  WaitClock& clock_;
  // The client outlives the reader, whose thread uses it.
  std::optional<http::Client> client_;
  std::optional<Reader> reader_;
  WaitDeadline mine_;
  utf8::StreamDecoder decoder_;
  std::string buffer_;  // stream text not yet framed into events
  std::optional<HealthSnapshot> last_;
  bool soft_sent_ = false;
  bool timeout_sent_ = false;
};

}  // namespace

Result<void> wait_for_services(const std::function<void(const HealthEvent&)>& on_event,
                               DeadlineSlot& slot, const WaitOptions& o) {
  return HealthWait(on_event, slot, o).run();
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
