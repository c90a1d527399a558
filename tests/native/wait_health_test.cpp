// The health wait: connection attempts, the event framing, snapshots, soft and hard
// deadlines, extensions and supersession, against in-process servers and the sample launcher.
#include "commands/wait_health.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/command_table.hpp"
#include "bridge_harness.hpp"
#include "launcher_fixtures.hpp"
#include "loopback.hpp"
#include "support/launcher_contract.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Loopback;
using testing::Recorder;
using testing::RefusingPort;
using testing::SampleLauncher;
using testing::ScratchDir;

// ---- fixtures ---------------------------------------------------------------------------

// The records a wait sent, as JSON, readable while it runs.
class Records {
 public:
  // Runs on the wait's thread and captures `this`, so the Records object must outlive the wait.
  std::function<void(const HealthEvent&)> sink() {
    return [this](const HealthEvent& e) { add(Json(e)); };
  }
  void add(Json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can walk through it while the wait adds more.
  std::vector<Json> all() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Takes no lock itself: all() does, and std::mutex must not be locked twice by one thread.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Json& r : all()) out.push_back(r["kind"]);
    return out;
  }
  // Waits until a record of `kind` has arrived (the `nth` one, counting from 1).
  bool wait_for(const std::string& kind, int nth = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // Counts from the start on each wake-up, so records that arrived before the call count too.
    // Returns false once the limit passes.
    return cv_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const Json& r : records_) seen += r["kind"] == kind;
      return seen >= nth;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> records_;
};

// A health stream whose bytes the test sends piece by piece. Each connection reads the
// same script; `status` other than 200 answers without a stream.
class StreamServer {
 public:
  explicit StreamServer(int status = 200) {
    // The route is registered before start(), so the first request already finds it.
    lb_.server().Get(
        "/stream", [this, status](const httplib::Request& req, httplib::Response& res) {
          // Counted before the status is looked at, so refused attempts are included; the retry
          // test relies on this.
          ++connections;
          accept_headers.push_back(req.get_header_value("Accept"));
          if (status != 200) {
            res.status = status;
            return;
          }
          // httplib calls the inner function again and again until it reports the end or returns
          // false.
          res.set_chunked_content_provider(
              "text/event-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                // Waits at most 20 ms, then returns true without writing, which keeps the stream
                // open and gives control back to the server.
                cv_.wait_for(lock, 20ms, [&] { return !pieces_.empty() || ending_ != End::open; });
                if (!pieces_.empty()) {
                  // The piece is moved out and the lock released before the write, so a slow
                  // connection cannot block a test that calls send().
                  std::string piece = std::move(pieces_.front());
                  pieces_.pop_front();
                  lock.unlock();
                  return sink.write(piece.data(), piece.size());
                }
                // Reached only when no piece is left, so everything sent before close() or abort()
                // is still delivered first.
                if (ending_ == End::close) sink.done();
                // Returning false makes httplib drop the connection without the final chunk, which
                // the client sees as a broken stream and not as a clean end.
                return ending_ != End::abort;
              });
        });
    lb_.start();
  }
  // Ends the stream before the members go, so the provider does not idle on while the server
  // stops.
  ~StreamServer() { end(End::close); }

  void send(std::string piece) {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  // One complete event: a single data line and the empty line that ends it.
  void snapshot(const Json& snap) { send("data: " + json::dump(snap) + "\n\n"); }
  void close() { end(End::close); }
  void abort() { end(End::abort); }

  std::string url() const { return lb_.url("/stream"); }
  std::atomic<int> connections = 0;
  // Filled on the server's side without a lock, so read it only after the wait has ended.
  std::vector<std::string> accept_headers;

 private:
  enum class End { open, close, abort };
  void end(End how) {
    std::lock_guard lock(mutex_);
    // The first ending wins; the destructor's close after an abort() changes nothing.
    if (ending_ == End::open) ending_ = how;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  End ending_ = End::open;
  Loopback lb_;  // last: stopped first, while the script is still alive
};

Json service(const std::string& name, const std::string& status) {
  return Json{{"name", name}, {"status", status}, {"since_secs", 3}};
}

Json snapshot(std::vector<Json> services, bool all_healthy = false, bool shutting_down = false) {
  return Json{{"uptime_secs", 7},
              {"services", std::move(services)},
              {"all_healthy", all_healthy},
              {"shutting_down", shutting_down}};
}

// Connecting is shortened so that failures show within about a second. The deadlines stay at 90 s
// and 180 s, out of reach for tests that are not about them; the others override single fields.
WaitLimits quick() {
  return {.connect_window = 1s,
          .first_pause = 50ms,
          .max_pause = 200ms,
          .soft_deadline = 90s,
          .hard_deadline = 180s,
          .extension = 60s,
          .cycle = 50ms};
}

// One wait_for_services running on its own thread against `url`.
class Wait {
 public:
  // `slot` is used by reference and must outlive this object. `url` and `limits` are copied into
  // the thread, because the caller's arguments may be gone before it runs.
  Wait(DeadlineSlot& slot, const std::string& url, WaitLimits limits = quick()) {
    thread_ = std::jthread([this, &slot, url, limits](std::stop_token stop) {
      // The result is stored before done_ is set, so whoever sees done_ as true also sees the
      // finished result.
      result_ = wait_for_services(
          records.sink(), slot,
          {.env = testing::fake_env({{"VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", url}}),
           .limits = limits,
           .stop = stop});
      done_ = true;
    });
  }
  // Joins; the wait must have ended by itself within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    // Polls the flag because join() has no time limit. If the wait is still running the thread is
    // left alone, and the destructor later requests the stop and joins.
    const bool ended = eventually([&] { return done_.load(); }, limit);
    if (ended) thread_.join();
    return ended;
  }
  bool done() const { return done_; }
  // Not protected by a lock; call it only after ends_within() has returned true.
  Result<void> result() const { return result_; }
  Records records;

 private:
  std::atomic<bool> done_ = false;
  Result<void> result_;
  std::jthread thread_;  // last: its stop and join come first
};

// Time for the production deadlines. While held it stands still and a wait ends only on what
// it waits for (the response, a chunk, a wake-up); once let go, a wait that nothing ends
// jumps the time to its end at once. Held or let go only from the wait's own thread (its
// record sink), so a held wait never misses the change.
class SteppingClock final : public WaitClock {
 public:
  // Time is a plain counter that starts at zero, so recorded instants can be compared exactly.
  time_point now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                  const std::function<bool()>& ready) override {
    // While held, `until` is ignored: the wait has no time limit and needs a notification that
    // makes `ready` true.
    if (held_) {
      cv.wait(lock, ready);
      return true;
    }
    if (ready()) return true;
    const std::int64_t end = std::chrono::nanoseconds(until.time_since_epoch()).count();
    // Jumps to the end of the wait, for example from 0 to 90 s in one step. The maximum keeps time
    // from running backwards when `until` has already passed.
    ns_ = std::max(ns_.load(), end);
    return ready();
  }
  void hold() { held_ = true; }
  void let_go() { held_ = false; }

 private:
  // Held from the start, so that connecting takes no time on this clock.
  std::atomic<bool> held_ = true;
  std::atomic<std::int64_t> ns_ = 0;
};

// The waiting thread sets and clears `current`, so it is read under the slot's own mutex.
bool slot_empty(DeadlineSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.current == nullptr;
}

// ---- pieces -----------------------------------------------------------------------------

TEST(wait_health, health_url_and_its_override) {
  const std::string fallback = "http://127.0.0.1:5199/api/launcher-health/stream";
  EXPECT_EQ(launcher_health_url(testing::fake_env({})), fallback);
  EXPECT_EQ(launcher_health_url(testing::fake_env({{"VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", ""}})),
            fallback);
  // An override that is not valid UTF-8 is ignored and the default address is used.
  EXPECT_EQ(launcher_health_url(
                testing::fake_env({{"VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", "http://x/\xff"}})),
            fallback);
  EXPECT_EQ(launcher_health_url(testing::fake_env(
                {{"VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", "http://127.0.0.1:1/s"}})),
            "http://127.0.0.1:1/s");
}

TEST(wait_health, event_framing) {
  // `left` and `payloads` together describe one call: what it took out as events and what it must
  // leave for more bytes to complete.
  struct Case {
    std::string buffer;
    std::string left;  // what stays in the buffer for the next call
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"data: {\"a\":1}\n\n", "", {"{\"a\":1}"}},
      {"data:{\"a\":1}\n\n", "", {"{\"a\":1}"}},             // no blank after the colon
      {"data:  two\n\n", "", {" two"}},                      // only one blank is dropped
      {"data: x\r\n\r\n", "", {"x"}},                        // CR LF
      {"data: {\"a\":\ndata: 1}\n\n", "", {"{\"a\":1}"}},    // halves joined with nothing
      {"data: one\n\ndata: tw", "data: tw", {"one"}},        // unfinished event kept
      {"data: one\n\ndata: two\n", "data: two\n", {"one"}},  // no empty line yet
      {": comment\nevent: x\nid: 4\nretry: 10\ndata: y\n\n", "", {"y"}},
      {"event: ping\n\n", "", {}},     // event without data
      {"Data: no\ndata\n\n", "", {}},  // case-sensitive; no colon
      {"\n\n\ndata: a\n\ndata: b\n\n", "", {"a", "b"}},
      {"", "", {}},
      {"data: x\r", "data: x\r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    const SseChunks got = parse_sse_chunks(c.buffer);
    // `consumed` ends after the last complete event. For "data: one", an empty line and "data: tw"
    // it is 11, and the unfinished eight bytes stay in the buffer.
    EXPECT_EQ(c.buffer.substr(got.consumed), c.left);
    EXPECT_EQ(got.payloads, c.payloads);
  }
}

TEST(wait_health, snapshots_are_read_strictly) {
  const Json good = snapshot({service("playground", "healthy")}, true);
  EXPECT_EQ(read_snapshot(json::dump(good)),
            (HealthSnapshot{7, {{"playground", "healthy", 3}}, true, false}));
  // Unknown fields are accepted, both at the top and inside a service, so a launcher may report
  // more than is read here.
  Json extra = good;
  extra["note"] = "ignored";
  extra["services"][0]["pid"] = 4;
  EXPECT_TRUE(read_snapshot(json::dump(extra)));

  std::vector<std::string> bad;
  for (const char* key : {"uptime_secs", "services", "all_healthy", "shutting_down"}) {
    // Starts from a fresh copy each time, so exactly one field is missing and the refusal can only
    // come from that field.
    Json j = good;
    j.erase(key);
    bad.push_back(json::dump(j));
  }
  for (const char* key : {"name", "status", "since_secs"}) {
    Json j = good;
    j["services"][0].erase(key);
    bad.push_back(json::dump(j));
  }
  // Right key, wrong value: a fraction, a string, a number where a boolean belongs, an object
  // where a list belongs. 9223372036854775808 is one more than a signed 64-bit integer can hold.
  for (auto [key, value] : {std::pair<const char*, Json>{"uptime_secs", 1.5},
                            {"uptime_secs", "7"},
                            {"uptime_secs", 9223372036854775808ull},
                            {"all_healthy", 1},
                            {"services", Json::object()}}) {
    Json j = good;
    j[key] = value;
    bad.push_back(json::dump(j));
  }
  bad.push_back("[1]");
  bad.push_back("{\"uptime_secs\":1,\"uptime_secs\":2}");
  bad.push_back(json::dump(good) + " trailing");
  for (const std::string& payload : bad) EXPECT_FALSE(read_snapshot(payload)) << payload;

  Json negative = good;
  // The smallest 64-bit value, written as a subtraction because its digits without the minus sign
  // do not fit a long long. Negative uptimes are accepted; only the type is checked.
  negative["uptime_secs"] = -9223372036854775807ll - 1;
  EXPECT_TRUE(read_snapshot(json::dump(negative)));
}

TEST(wait_health, timeout_record_from_the_last_snapshot) {
  // Without a snapshot nothing is known, so no service is listed as stuck and the playground
  // counts as not healthy.
  EXPECT_EQ(Json(HealthEvent(timeout_event_from_snapshot(std::nullopt))),
            (Json{{"kind", "timeout"}, {"stuck", Json::array()}, {"playground_healthy", false}}));
  // "Healthy" with a capital is not "healthy": the comparison is exact, so `link` is listed as
  // stuck.
  auto snap = read_snapshot(
      json::dump(snapshot({service("nats-server", "starting"), service("playground", "healthy"),
                           service("link", "Healthy")})));
  ASSERT_TRUE(snap);
  EXPECT_EQ(
      Json(HealthEvent(timeout_event_from_snapshot(snap))),
      (Json{
          {"kind", "timeout"}, {"stuck", {"nats-server", "link"}}, {"playground_healthy", true}}));
}

TEST(wait_health, records_have_their_kind_first) {
  // Compared as text, because the order of the keys is part of what is checked.
  EXPECT_EQ(
      json::dump(HealthEvent(health::Snapshot{{1, {{"velmar", "healthy", 2}}, true, false}})),
      R"({"kind":"snapshot","uptime_secs":1,"services":[{"name":"velmar","status":"healthy","since_secs":2}],"all_healthy":true,"shutting_down":false})");
  EXPECT_EQ(json::dump(HealthEvent(health::SoftDeadline{})), R"({"kind":"soft-deadline"})");
  EXPECT_EQ(json::dump(HealthEvent(health::ShuttingDown{})), R"({"kind":"shutting-down"})");
  EXPECT_EQ(json::dump(HealthEvent(health::Unreachable{"x"})),
            R"({"kind":"unreachable","reason":"x"})");
}

TEST(wait_health, stream_decoding_keeps_a_character_split_between_pieces) {
  utf8::StreamDecoder d;
  // C3 opens a two-byte character, so it is held back until the next call brings A9 and both come
  // out together.
  EXPECT_EQ(d.feed("caf\xC3"), "caf");
  EXPECT_EQ(d.feed("\xA9!"), "\xC3\xA9!");
  // Two bytes of a three-byte character produce nothing yet; finish() turns the incomplete rest
  // into a single replacement character.
  EXPECT_EQ(d.feed("\xE2\x82"), "");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  // C3 followed by a bracket costs one replacement and the bracket survives. ED A0 80 would encode
  // a surrogate, which UTF-8 forbids, so its three bytes are replaced one by one.
  EXPECT_EQ(utf8::lossy("a\xFF"
                        "b\xC3(\xED\xA0\x80"
                        "c"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
}

// ---- connecting -------------------------------------------------------------------------

TEST(wait_health, never_reachable_ends_in_unreachable_with_the_last_failure) {
  RefusingPort closed;
  DeadlineSlot slot;
  const auto before = std::chrono::steady_clock::now();
  Wait wait(slot, closed.url("/stream"));
  ASSERT_TRUE(wait.ends_within(5s));
  // The whole connect window of 1 s must be used up; giving up after the first refusal would end
  // sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  // Being unreachable is reported as a record; the call itself still succeeds.
  EXPECT_TRUE(wait.result());
  auto records = wait.records.all();
  ASSERT_EQ(wait.records.kinds(), (std::vector<std::string>{"connecting", "unreachable"}));
  const std::string reason = records[1]["reason"];
  EXPECT_TRUE(reason.starts_with("launcher unreachable after 1s: ")) << reason;
  EXPECT_NE(reason.find("onnect"), std::string::npos) << reason;  // the client's own text
  EXPECT_TRUE(slot_empty(slot));
}

TEST(wait_health, error_statuses_are_retried_with_growing_pauses) {
  StreamServer server(503);
  DeadlineSlot slot;
  Wait wait(slot, server.url());
  ASSERT_TRUE(wait.ends_within(5s));
  auto records = wait.records.all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["reason"],
            "launcher unreachable after 1s: HTTP 503 Service Unavailable from launcher");
  // Pauses of 50, 100, 200, 200 … ms within one second: about seven attempts, never a storm.
  EXPECT_GE(server.connections, 4);
  // Without delays, attempts start at about 0, 50, 150, 350, 550, 750 and 950 ms. The bounds of 4
  // and 9 leave room for timing on a busy machine.
  EXPECT_LE(server.connections, 9);
  EXPECT_EQ(server.accept_headers.front(), "text/event-stream");
}

TEST(wait_health, a_launcher_that_never_answers_still_ends_in_unreachable) {
  Loopback silent;
  // The connection is accepted but no response ever comes, so the connect window must also limit
  // the time spent waiting for an answer.
  silent.server().Get("/stream",
                      [&](const httplib::Request&, httplib::Response&) { silent.hold(); });
  silent.start();
  DeadlineSlot slot;
  Wait wait(slot, silent.url("/stream"));
  ASSERT_TRUE(wait.ends_within(5s));
  auto records = wait.records.all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["reason"], "launcher unreachable after 1s: no answer from the launcher");
}

// ---- reading ----------------------------------------------------------------------------

TEST(wait_health, all_healthy_ends_the_wait_and_empties_the_slot) {
  StreamServer server;
  DeadlineSlot slot;
  Wait wait(slot, server.url());
  ASSERT_TRUE(wait.records.wait_for("connected"));
  // The record may arrive before the slot is filled, so this polls instead of checking once.
  EXPECT_TRUE(eventually([&] { return !slot_empty(slot); }));

  server.snapshot(snapshot({service("velmar", "starting")}));
  // A payload that is JSON but not a snapshot is skipped; so is one that is not JSON.
  Json partial = snapshot({service("velmar", "healthy")}, true);
  // Says all_healthy but lacks a field. If it were accepted, the wait would end here, too early.
  partial.erase("shutting_down");
  server.snapshot(partial);
  server.send("data: not json\n\n");
  // One event split over pieces and data lines: nothing until the empty line arrives.
  const std::string last = json::dump(snapshot({service("velmar", "healthy")}, true));
  // The JSON is cut into bytes 0 to 9, bytes 10 to 14 and the rest, each on its own data line. The
  // second line is left open and finished by the CR LF that starts the last piece.
  server.send("data: " + last.substr(0, 10) + "\n");
  server.send("data:" + last.substr(10, 5));
  ASSERT_TRUE(wait.records.wait_for("snapshot"));
  // Gives a premature record time to show up; the three expected are connecting, connected and the
  // first snapshot.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wait.records.all().size(), 3u);
  server.send("\r\ndata: " + last.substr(15) + "\r\n\r\n");

  ASSERT_TRUE(wait.ends_within(5s));
  auto records = wait.records.all();
  ASSERT_EQ(wait.records.kinds(),
            (std::vector<std::string>{"connecting", "connected", "snapshot", "snapshot"}));
  EXPECT_EQ(records[3]["all_healthy"], true);
  EXPECT_EQ(records[3]["services"][0]["status"], "healthy");
  EXPECT_TRUE(slot_empty(slot));
}

TEST(wait_health, shutting_down_sends_the_snapshot_then_its_record) {
  StreamServer server;
  DeadlineSlot slot;
  Wait wait(slot, server.url());
  ASSERT_TRUE(wait.records.wait_for("connected"));
  // Both flags: shutting down wins; what follows in the same piece is discarded.
  server.send("data: " + json::dump(snapshot({}, true, true)) +
              "\n\ndata: " + json::dump(snapshot({})) + "\n\n");
  ASSERT_TRUE(wait.ends_within(5s));
  // The snapshot goes out before the shutting-down record, and the second event in the piece
  // leaves no trace.
  EXPECT_EQ(wait.records.kinds(),
            (std::vector<std::string>{"connecting", "connected", "snapshot", "shutting-down"}));
  EXPECT_TRUE(slot_empty(slot));
}

TEST(wait_health, a_service_name_split_inside_a_character_arrives_whole) {
  StreamServer server;
  DeadlineSlot slot;
  Wait wait(slot, server.url());
  ASSERT_TRUE(wait.records.wait_for("connected"));
  const std::string text =
      "data: " + json::dump(snapshot({service("caf\xC3\xA9", "healthy")}, true)) + "\n\n";
  // Cuts right after C3, so the first piece ends in the middle of the é. If each piece were
  // decoded alone, the name would arrive with replacement characters.
  const auto cut = text.find("\xC3") + 1;
  server.send(text.substr(0, cut));
  std::this_thread::sleep_for(100ms);  // separate pieces on the wire
  server.send(text.substr(cut));
  ASSERT_TRUE(wait.ends_within(5s));
  auto records = wait.records.all();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["services"][0]["name"], "caf\xC3\xA9");
}

TEST(wait_health, the_stream_ending_or_failing_is_unreachable) {
  // True ends the stream properly, false breaks it off; each has its own reason text, and both
  // must empty the slot.
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean);
    StreamServer server;
    DeadlineSlot slot;
    Wait wait(slot, server.url());
    ASSERT_TRUE(wait.records.wait_for("connected"));
    server.snapshot(snapshot({service("velmar", "starting")}));
    ASSERT_TRUE(wait.records.wait_for("snapshot"));
    clean ? server.close() : server.abort();
    ASSERT_TRUE(wait.ends_within(5s));
    auto records = wait.records.all();
    ASSERT_EQ(records.size(), 4u);
    // For the broken stream only the prefix is fixed. "stream error: " is 14 characters long, so a
    // size above 14 means that some detail follows it.
    const std::string reason = records[3]["reason"];
    if (clean)
      EXPECT_EQ(reason, "stream closed unexpectedly");
    else
      EXPECT_TRUE(reason.starts_with("stream error: ") && reason.size() > 14) << reason;
    EXPECT_TRUE(slot_empty(slot));
  }
}

TEST(wait_health, an_endless_event_ends_the_wait_at_one_mebibyte) {
  StreamServer server;
  DeadlineSlot slot;
  Wait wait(slot, server.url());
  ASSERT_TRUE(wait.records.wait_for("connected"));
  // Six characters of prefix, 65529 of filler and the line feed make exactly 64 KiB. Sixteen such
  // lines reach 1 MiB and the seventeenth goes over; no empty line ever comes, so the event cannot
  // complete.
  const std::string line = "data: " + std::string(64 * 1024 - 7, 'x') + "\n";
  for (int i = 0; i < 17; ++i) server.send(line);
  ASSERT_TRUE(wait.ends_within(10s));
  auto records = wait.records.all();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["reason"], "stream error: event larger than 1 MiB");
}

// ---- deadlines and extensions -----------------------------------------------------------

TEST(wait_health, soft_deadline_once_then_timeout_without_a_snapshot) {
  StreamServer server;
  DeadlineSlot slot;
  WaitLimits limits = quick();
  // Both deadlines are shortened so that they pass in this order within half a second, while the
  // server sends nothing.
  limits.soft_deadline = 200ms;
  limits.hard_deadline = 400ms;
  Wait wait(slot, server.url(), limits);
  ASSERT_TRUE(wait.records.wait_for("timeout"));
  std::this_thread::sleep_for(300ms);  // still waiting, no second record of either
  auto records = wait.records.all();
  EXPECT_EQ(wait.records.kinds(),
            (std::vector<std::string>{"connecting", "connected", "soft-deadline", "timeout"}));
  EXPECT_EQ(records[3],
            (Json{{"kind", "timeout"}, {"stuck", Json::array()}, {"playground_healthy", false}}));
  // A timeout does not end the wait: it stays, ready for an extension.
  EXPECT_FALSE(wait.done());
  EXPECT_FALSE(slot_empty(slot));  // a timed-out wait still holds the slot
}

TEST(wait_health, extension_after_timeout_resumes_reading_and_a_fourth_is_refused) {
  StreamServer server;
  DeadlineSlot slot;
  WaitLimits limits = quick();
  limits.hard_deadline = 500ms;
  limits.extension = 1s;
  limits.cycle = 5s;  // only the change signal can wake the timed-out wait in time
  Wait wait(slot, server.url(), limits);
  ASSERT_TRUE(wait.records.wait_for("connected"));
  server.snapshot(snapshot({service("playground", "healthy"), service("link", "starting"),
                            service("velmar", "failed")}));
  ASSERT_TRUE(wait.records.wait_for("timeout"));
  // A service that has failed is stuck just like one still starting; only "healthy" takes a name
  // off the list.
  EXPECT_EQ(
      wait.records.all().back(),
      (Json{{"kind", "timeout"}, {"stuck", {"link", "velmar"}}, {"playground_healthy", true}}));

  // While timed out the stream is not read.
  server.snapshot(snapshot({service("link", "starting")}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wait.records.kinds().back(), "timeout");

  EXPECT_EQ(extend_wait_deadline(slot), 1);               // 0.5 s + 1 s, in whole seconds
  ASSERT_TRUE(wait.records.wait_for("snapshot", 2, 1s));  // at once, not after a cycle
  ASSERT_TRUE(wait.records.wait_for("timeout", 2));       // the new deadline passes too
  // The total is now 2.5 s and then 3.5 s, answered as 2 and 3 because fractions are cut off. The
  // fourth call gets no value.
  EXPECT_EQ(extend_wait_deadline(slot), 2);
  EXPECT_EQ(extend_wait_deadline(slot), 3);
  EXPECT_EQ(extend_wait_deadline(slot), std::nullopt);
  {
    std::lock_guard lock(slot.mutex);
    // 0.5 s plus three times 1 s. The refused fourth call has moved neither the deadline nor the
    // counter.
    EXPECT_EQ(slot.current->shared->deadline_ns.load(), 3'500'000'000);
    EXPECT_EQ(slot.current->shared->extensions.load(), 3u);
  }
  // The deadline is ahead again after these extensions, so the stream is being read and this
  // snapshot can end the wait.
  server.snapshot(snapshot({service("link", "healthy")}, true));
  ASSERT_TRUE(wait.ends_within(5s));
  // The second snapshot is the one sent during the timeout: it was kept, and read once the wait
  // was extended.
  EXPECT_EQ(wait.records.kinds(),
            (std::vector<std::string>{"connecting", "connected", "snapshot", "timeout", "snapshot",
                                      "timeout", "snapshot"}));
  EXPECT_EQ(extend_wait_deadline(slot), std::nullopt);  // the wait has ended
}

TEST(wait_health, extension_with_no_wait_is_null) {
  DeadlineSlot slot;
  EXPECT_EQ(extend_wait_deadline(slot), std::nullopt);
}

TEST(wait_health, production_extensions_answer_240_300_360) {
  StreamServer server;
  DeadlineSlot slot;
  WaitLimits limits = quick();
  limits.hard_deadline = 180s;
  limits.extension = 60s;
  Wait wait(slot, server.url(), limits);
  ASSERT_TRUE(wait.records.wait_for("connected"));
  ASSERT_TRUE(eventually([&] { return !slot_empty(slot); }));
  // The answer is the new total counted from the start of the wait, 180 + 60 = 240, and not the
  // time that is left.
  EXPECT_EQ(extend_wait_deadline(slot), 240);
  EXPECT_EQ(extend_wait_deadline(slot), 300);
  EXPECT_EQ(extend_wait_deadline(slot), 360);
  EXPECT_EQ(extend_wait_deadline(slot), std::nullopt);
}

// The production limits, on a clock that jumps instead of sleeping. The sink plays the user
// who extends at every timeout record while the launcher keeps reporting one service still
// starting; the clock stands still from a timeout until the next snapshot has been read, so
// every record falls at an exact instant.
TEST(wait_health, production_deadlines_soft_at_90_timeouts_at_180_240_300_360) {
  StreamServer server;
  DeadlineSlot slot;
  SteppingClock clock;  // held: the wait connects at time zero and reads the first snapshot
  Records records;
  const Json starting = snapshot({service("playground", "healthy"), service("link", "starting")});
  // Runs on the wait's own thread, as the clock's hold() and let_go() require.
  auto sink = [&](const HealthEvent& e) {
    Json record = e;
    record["at_ns"] = clock.now().time_since_epoch().count();
    // With the first snapshot read, time may run: the next waits jump to 90 s and then to 180 s.
    if (record["kind"] == "snapshot") clock.let_go();
    if (record["kind"] == "timeout") {
      // Held before the deadline is extended. Otherwise the clock could jump on to 240 s before
      // the new snapshot was read, and that snapshot would carry the wrong instant.
      clock.hold();
      const auto extended = extend_wait_deadline(slot);
      record["extended"] = extended ? Json(*extended) : Json(nullptr);
      if (extended) server.snapshot(starting);  // read once the extension resumes reading
    }
    // Added last, so once the main thread sees the fourth timeout its "extended" value is already
    // there.
    records.add(std::move(record));
  };
  // Queued before the wait begins, so the held clock has a chunk to wait for as soon as the stream
  // opens.
  server.snapshot(starting);
  // Declared after the slot, the clock and the records, so the thread is stopped and joined before
  // they are destroyed.
  std::jthread waiting([&](std::stop_token stop) {
    EXPECT_TRUE(wait_for_services(
        sink, slot,
        {.env = testing::fake_env({{"VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", server.url()}}),
         .stop = stop,
         .clock = &clock}));
  });
  EXPECT_TRUE(records.wait_for("timeout", 4));  // and if not, what came instead:

  std::vector<std::string> seen;
  for (const Json& r : records.all()) {
    const std::int64_t ns = r["at_ns"];
    // A whole second prints as "90s". Anything else prints in nanoseconds, so even the smallest
    // drift shows up in the comparison.
    std::string line =
        r["kind"].get<std::string>() + " at " +
        (ns % 1'000'000'000 ? std::to_string(ns) + "ns" : std::to_string(ns / 1'000'000'000) + "s");
    if (r.contains("extended"))
      line += r["extended"].is_null() ? ", refused" : ", extended to " + r["extended"].dump();
    seen.push_back(line);
  }
  // Each extension adds 60 s to the last deadline: 180, 240, 300, 360. The soft deadline appears
  // once and does not come back after an extension.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"connecting at 0s", "connected at 0s", "snapshot at 0s",
                                      "soft-deadline at 90s", "timeout at 180s, extended to 240",
                                      "snapshot at 180s", "timeout at 240s, extended to 300",
                                      "snapshot at 240s", "timeout at 300s, extended to 360",
                                      "snapshot at 300s", "timeout at 360s, refused"}));
  for (const Json& r : records.all())
    if (r["kind"] == "timeout") {
      EXPECT_EQ(r["stuck"], Json::array({"link"}));
      EXPECT_EQ(r["playground_healthy"], true);
    }
  // Declared after the thread, so the mutex is released before the thread is joined at the end of
  // the scope.
  std::lock_guard lock(slot.mutex);  // the refused one changed nothing; the wait goes on
  ASSERT_TRUE(slot.current);
  EXPECT_EQ(slot.current->shared->deadline_ns.load(), 360'000'000'000);
  EXPECT_EQ(slot.current->shared->extensions.load(), 3u);
}  // the stop request ends the held wait

TEST(wait_health, a_second_wait_supersedes_the_first) {
  StreamServer first_server, second_server;
  DeadlineSlot slot;
  WaitLimits slow = quick();
  slow.cycle = 5s;  // without the change signal the first would notice only after this
  Wait first(slot, first_server.url(), slow);
  ASSERT_TRUE(first.records.wait_for("connected"));
  ASSERT_TRUE(eventually([&] { return !slot_empty(slot); }));
  // Shares ownership of the first wait's state, so it can still be examined after the slot has
  // passed to the second.
  std::shared_ptr<WaitDeadline::Shared> first_handle;
  {
    std::lock_guard lock(slot.mutex);
    first_handle = slot.current->shared;
  }

  Wait second(slot, second_server.url());
  ASSERT_TRUE(second.records.wait_for("connected"));
  EXPECT_TRUE(first.ends_within(1s));
  EXPECT_TRUE(first_handle->superseded.load());
  // A superseded wait ends silently, with no timeout or unreachable record that could be mistaken
  // for the second wait's.
  EXPECT_EQ(first.records.kinds(), (std::vector<std::string>{"connecting", "connected"}));
  {
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.current);
    EXPECT_NE(slot.current->shared, first_handle);
  }
  // 180 + 60 again: the second wait starts with its own deadline and its own count of extensions.
  EXPECT_EQ(extend_wait_deadline(slot), 240);  // applies to the second
  EXPECT_EQ(first_handle->extensions.load(), 0u);
  // The service list is empty, so it is the all_healthy flag that ends the wait, not a look at the
  // single services.
  second_server.snapshot(snapshot({}, true));
  EXPECT_TRUE(second.ends_within(5s));
  EXPECT_TRUE(slot_empty(slot));
}

TEST(wait_health, closing_the_installer_ends_a_running_wait_at_once) {
  StreamServer server;
  DeadlineSlot slot;
  // Held by pointer so that the test can destroy it at a chosen moment and time the destructor.
  auto wait = std::make_unique<Wait>(slot, server.url());
  ASSERT_TRUE(wait->records.wait_for("connected"));
  const auto before = std::chrono::steady_clock::now();
  wait.reset();  // requests stop and joins
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// ---- through the bridge, against the sample launcher ------------------------------------

TEST(wait_health, bridge_wait_follows_the_sample_launcher_until_all_are_healthy) {
  ScratchDir home;
  SampleLauncher sample(home.path(), {{"VELMAR_LAUNCHER_HEALTHY_AFTER", "0.3"},
                                      {"VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", "0.1"}});
  testing::ScopedEnv url("VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", sample.url(launcher::kHealthPath));
  auto out = std::make_shared<Recorder>();
  bridge::Dispatcher dispatcher(out, command_table());
  dispatcher.receive(R"({"id":1,"cmd":"wait_for_services","args":{"onEvent":{"__channel":4}}})");
  dispatcher.wait_idle();
  auto messages = out->take();
  // The least possible is connecting, connected, one snapshot, the end notice and the reply; more
  // snapshots may come in between.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages.back(), (Json{{"reply", 1}, {"ok", nullptr}}));
  EXPECT_EQ(messages[0]["record"]["kind"], "connecting");
  EXPECT_EQ(messages[1]["record"]["kind"], "connected");
  const Json& last = messages[messages.size() - 3]["record"];  // then the end notice, the reply
  EXPECT_EQ(last["kind"], "snapshot");
  EXPECT_EQ(last["all_healthy"], true);

  // The wait has ended and emptied the slot, so the extension succeeds as a call but answers null.
  dispatcher.receive(R"({"id":2,"cmd":"extend_wait_deadline"})");
  dispatcher.wait_idle();
  EXPECT_EQ(out->take(), std::vector<Json>{(Json{{"reply", 2}, {"ok", nullptr}})});
}

// The reply to call `id` among `messages`, or null.
Json reply_to(const std::vector<Json>& messages, int id) {
  // Record messages have no "reply" key, so its presence is tested before the value is compared.
  for (const Json& m : messages)
    if (m.contains("reply") && m["reply"] == id) return m;
  return nullptr;
}

// Replies have no "record" key, so they are passed over before the kind is looked at.
bool has_record(const std::vector<Json>& messages, std::string_view kind) {
  return std::ranges::any_of(
      messages, [&](const Json& m) { return m.contains("record") && m["record"]["kind"] == kind; });
}

// The production deadlines, through the table: the extension row finds the wait the wait
// row started, and each extension adds the specified minute to the specified 180 s.
TEST(wait_health, the_table_rows_share_one_slot_with_the_production_deadlines) {
  StreamServer server;
  testing::ScopedEnv url("VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", server.url());
  auto out = std::make_shared<Recorder>();
  bridge::Dispatcher dispatcher(out, command_table());
  dispatcher.receive(R"({"id":1,"cmd":"wait_for_services","args":{"onEvent":{"__channel":4}}})");
  // Polls what has been sent so far, since call 1 stays open and the dispatcher does not become
  // idle.
  ASSERT_TRUE(eventually([&] { return has_record(out->seen(), "connected"); }));
  // Each reply is awaited before the next call goes out, so ids 2 to 5 meet the extensions in a
  // known order: 240, 300, 360, then null.
  for (int id = 2; id <= 5; ++id) {
    dispatcher.receive(Json{{"id", id}, {"cmd", "extend_wait_deadline"}}.dump());
    ASSERT_TRUE(eventually([&] { return !reply_to(out->seen(), id).is_null(); }));
  }
  const auto messages = out->take();
  EXPECT_EQ(reply_to(messages, 2)["ok"], 240);
  EXPECT_EQ(reply_to(messages, 3)["ok"], 300);
  EXPECT_EQ(reply_to(messages, 4)["ok"], 360);
  EXPECT_EQ(reply_to(messages, 5)["ok"], nullptr);
  EXPECT_TRUE(reply_to(messages, 1).is_null()) << "the wait goes on";
}  // closing the dispatcher ends the wait

// A front end's limits reach the wait the table runs (the window's automated tests).
TEST(wait_health, the_table_runs_the_wait_with_the_limits_it_is_given) {
  StreamServer server;
  testing::ScopedEnv url("VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", server.url());
  // Deadlines this short can only pass within the test if the table hands them on; with the
  // production values no timeout would arrive in time.
  WaitLimits limits = quick();
  limits.soft_deadline = 100ms;
  limits.hard_deadline = 300ms;
  auto out = std::make_shared<Recorder>();
  bridge::Dispatcher dispatcher(out, command_table({.wait_limits = limits}));
  dispatcher.receive(R"({"id":1,"cmd":"wait_for_services","args":{"onEvent":{"__channel":4}}})");
  ASSERT_TRUE(eventually([&] { return has_record(out->seen(), "timeout"); }));
  // The soft deadline comes before the hard one, so its record must already be there once the
  // timeout is seen.
  EXPECT_TRUE(has_record(out->seen(), "soft-deadline"));
}

}  // namespace
}  // namespace velmar::commands
