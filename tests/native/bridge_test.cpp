#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/command_table.hpp"
#include "bridge/facilities.hpp"
#include "bridge_harness.hpp"

namespace velmar::bridge {
namespace {

using testing::Recorder;

struct Harness {
  std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
  std::atomic<int> body_runs{0};
  Dispatcher dispatcher;

  explicit Harness(std::vector<Command> extra = {})
      : dispatcher(out, [&] {
          std::vector<Command> commands = {
              {"echo",
               Runs::inline_,
               {{"text", Arg::string}, {"note", Arg::optional_string}},
               [this](const Args& a) -> Outcome {
                 ++body_runs;
                 return Json{{"text", a.str("text")}, {"note", a.opt_str("note").value_or("-")}};
               }},
              {"boom",
               Runs::inline_,
               {},
               [](const Args&) -> Outcome { return fail("it broke: x"); }},
              {"count",
               Runs::background,
               {{"n", Arg::string}, {"onProgress", Arg::channel}},
               [](const Args& a) -> Outcome {
                 const int n = std::stoi(a.str("n"));
                 for (int i = 0; i < n; ++i) a.channel("onProgress")->send(Json{{"i", i}});
                 return Json(n);
               }},
              {"shout",
               Runs::background,
               {{"event", Arg::string}},
               [](const Args& a) -> Outcome {
                 a.events().emit(a.str("event"), "line");
                 return Json(nullptr);
               }},
              {"list",
               Runs::inline_,
               {{"items", Arg::string_list}},
               [this](const Args& a) -> Outcome {
                 ++body_runs;
                 return Json(a.str_list("items"));
               }},
          };
          for (auto& c : extra) commands.push_back(std::move(c));
          for (auto& f :
               facilities::facility_table([](const std::string&) -> Result<void> { return {}; }))
            commands.push_back(std::move(f));
          return commands;
        }()) {}

  std::vector<Json> send(const Json& msg) {
    dispatcher.receive(msg.dump());
    dispatcher.wait_idle();
    return out->take();
  }
};

TEST(bridge, inline_command_replies_with_its_value) {
  Harness h;
  auto msgs = h.send({{"id", 7}, {"cmd", "echo"}, {"args", {{"text", "hi"}, {"note", nullptr}}}});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], (Json{{"reply", 7}, {"ok", {{"text", "hi"}, {"note", "-"}}}}));
  // An optional key may be left out altogether.
  msgs = h.send({{"id", 8}, {"cmd", "echo"}, {"args", {{"text", "hi"}}}});
  EXPECT_EQ(msgs[0]["ok"]["note"], "-");
}

TEST(bridge, command_failure_is_its_error_string_unchanged) {
  Harness h;
  auto msgs = h.send({{"id", 1}, {"cmd", "boom"}, {"args", Json::object()}});
  EXPECT_EQ(msgs.at(0), (Json{{"reply", 1}, {"err", "it broke: x"}}));
}

TEST(bridge, bad_calls_are_rejected_before_the_body_runs) {
  Harness h;
  struct Case {
    const char* name;
    Json msg;
    const char* must_mention;
  };
  const Case cases[] = {
      {"unknown command", {{"id", 1}, {"cmd", "nope"}, {"args", Json::object()}}, "nope"},
      {"missing key", {{"id", 1}, {"cmd", "echo"}, {"args", Json::object()}}, "text"},
      {"mistyped key", {{"id", 1}, {"cmd", "echo"}, {"args", {{"text", 5}}}}, "text"},
      {"null for a required string",
       {{"id", 1}, {"cmd", "echo"}, {"args", {{"text", nullptr}}}},
       "text"},
      {"mistyped optional",
       {{"id", 1}, {"cmd", "echo"}, {"args", {{"text", "a"}, {"note", 1}}}},
       "note"},
      {"channel not a channel",
       {{"id", 1}, {"cmd", "count"}, {"args", {{"n", "1"}, {"onProgress", 3}}}},
       "onProgress"},
      {"args not an object", {{"id", 1}, {"cmd", "echo"}, {"args", "text"}}, "args"},
      {"cmd missing", {{"id", 1}, {"args", Json::object()}}, "cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msgs = h.send(c.msg);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_TRUE(msgs[0].contains("err"));
    EXPECT_NE(msgs[0]["err"].get<std::string>().find(c.must_mention), std::string::npos)
        << msgs[0]["err"];
    if (c.msg.value("cmd", "") == "echo") {
      EXPECT_NE(msgs[0]["err"].get<std::string>().find("echo"), std::string::npos);
    }
  }
  EXPECT_EQ(h.body_runs, 0);
}

TEST(bridge, unreadable_messages_are_answered_when_their_id_can_be_recovered) {
  Harness h;
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::pair<std::string, std::int64_t> answered[] = {
      // What JSON.stringify makes of a pasted key with a stray surrogate.
      {R"({"id":5,"cmd":"echo","args":{"text":"sk-ant-secret\ud800"}})", 5},
      {R"({"id":6,"cmd":"echo","args":{"text":"\udc00x"}})", 6},
      {R"({"id":7,"cmd":"echo","args":{"text":"\ud800\u0041"}})", 7},
      {R"({"id":8,"cmd":"echo","args":{"text":"\x"}})", 8},
      {"{\"id\":9,\"cmd\":\"echo\",\"args\":{\"text\":\"\xff\"}}", 9},  // not UTF-8
      {R"({"id":10,"cmd":"echo","args":{"text":"a"})", 10},             // cut short
      {R"({"id":11,"cmd":"echo","args":{}} trailing)", 11},
      // An id-like text inside a string is not the id; the real one comes later.
      {R"({"cmd":"echo","args":{"text":"\"id\":99,\ud800"},"id":12})", 12},
      {R"( { "id" : 13 , "cmd":"echo", "args":{"text":"\ud800"}})", 13},
      {R"({"id":-14,"cmd":"echo","args":{"text":"\ud800"}})", -14},
      {R"({"id":15,"id":15,"cmd":"echo","args":{"text":"\ud800"}})", 15},
      {R"({"id":16,"cmd":"echo","args":{"x":)" + deep + "}}", 16},  // beyond the depth bound
  };
  for (const auto& [raw, id] : answered) {
    SCOPED_TRACE(raw);
    h.dispatcher.receive(raw);
    auto msgs = h.out->take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["reply"], id);
    const std::string err = msgs[0].value("err", "");
    EXPECT_TRUE(err.starts_with("malformed call: ")) << err;
    // Only a position is named: the text around a bad escape may be part of an API key.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
  EXPECT_EQ(h.body_runs, 0);
}

TEST(bridge, messages_without_a_recoverable_id_are_dropped_without_harm) {
  Harness h;
  const std::string deep_id = R"({"x":)" + std::string(100000, '[');
  for (const std::string& raw : {
           std::string(""),
           std::string("not json"),
           std::string("[]"),
           std::string("42"),
           std::string(R"({"cmd":"echo"})"),
           std::string(R"({"id":"x","cmd":"echo"})"),
           std::string(R"({"id":1.5,"cmd":"echo","args":{"text":"\ud800"}})"),
           std::string(R"({"id":1e3,"cmd":"echo","args":{"text":"\ud800"}})"),
           std::string(R"({"id":12)"),  // the number itself may be cut short
           std::string(R"({"id":1,"id":2,"cmd":"echo","args":{"text":"\ud800"}})"),
           std::string(R"({"args":{"id":3},"cmd":"echo","x":"\ud800"})"),  // not top level
           std::string(R"({"text":"\"id\":4 \ud800"})"),                   // inside a string
           std::string(R"({"id":99999999999999999999,"cmd":"echo","x":"\ud800"})"),
           deep_id,
       }) {
    SCOPED_TRACE(raw.substr(0, 80));
    h.dispatcher.receive(raw);
    EXPECT_EQ(h.out->take(), std::vector<Json>{});
  }
  EXPECT_EQ(h.body_runs, 0);
}

TEST(bridge, a_nul_inside_a_string_argument_is_refused_naming_command_and_key) {
  Harness h;
  const std::pair<Json, const char*> cases[] = {
      {{{"text", std::string("/tmp/f\0zzz", 10)}}, "text"},
      {{{"text", "a"}, {"note", std::string("\0", 1)}}, "note"},
  };
  for (const auto& [args, key] : cases) {
    auto msgs = h.send({{"id", 1}, {"cmd", "echo"}, {"args", args}});
    ASSERT_EQ(msgs.size(), 1u);
    const std::string err = msgs[0].value("err", "");
    EXPECT_NE(err.find(std::string("`") + key + "`"), std::string::npos) << err;
    EXPECT_NE(err.find("`echo`"), std::string::npos) << err;
    EXPECT_NE(err.find("NUL"), std::string::npos) << err;
  }
  auto msgs =
      h.send({{"id", 2}, {"cmd", "list"}, {"args", {{"items", {"a", std::string("b\0", 2)}}}}});
  EXPECT_NE(msgs.at(0).value("err", "").find("`items`"), std::string::npos) << msgs[0];
  EXPECT_EQ(h.body_runs, 0);
  // The same call without the NUL runs.
  msgs = h.send({{"id", 3}, {"cmd", "list"}, {"args", {{"items", {"a", "b"}}}}});
  EXPECT_EQ(msgs.at(0), (Json{{"reply", 3}, {"ok", {"a", "b"}}}));
}

struct NotAnException {};

TEST(bridge, whatever_a_command_throws_becomes_its_error_reply) {
  auto thrower = [](const char* name, Runs runs, std::function<void()> raise) {
    return Command{name, runs, {{"onProgress", Arg::channel}}, [raise](const Args& a) -> Outcome {
                     a.channel("onProgress")->send(Json("before"));
                     raise();
                     return Json(nullptr);
                   }};
  };
  Harness h({
      thrower("throws_std", Runs::inline_, [] { throw std::runtime_error("disk on fire"); }),
      thrower("throws_int", Runs::inline_, [] { throw 42; }),
      thrower("throws_other", Runs::background, [] { throw NotAnException{}; }),
  });
  const std::pair<const char*, const char*> cases[] = {
      {"throws_std", "throws_std: disk on fire"},
      {"throws_int", "throws_int: unexpected failure"},
      {"throws_other", "throws_other: unexpected failure"},
  };
  for (auto [cmd, err] : cases) {
    SCOPED_TRACE(cmd);
    auto msgs = h.send({{"id", 4}, {"cmd", cmd}, {"args", {{"onProgress", {{"__channel", 2}}}}}});
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1], (Json{{"channel", 2}, {"end", 1}}));  // the page's channel is released
    EXPECT_EQ(msgs[2], (Json{{"reply", 4}, {"err", err}}));
  }
}

// Set by a thread-local object's destructor: the last thing a thread does as it exits.
std::atomic<int> thread_exits{0};
struct ExitProbe {
  ~ExitProbe() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ++thread_exits;
  }
};

TEST(bridge, no_background_thread_outlives_the_wait_for_it) {
  // Library state torn down at thread exit (as libcrypto's is) must be gone by the time the
  // process may exit, or a leak checker sees it half freed.
  Harness h({{"with_exit_work", Runs::background, {}, [](const Args&) -> Outcome {
                thread_local ExitProbe probe;
                (void)&probe;
                return Json(nullptr);
              }}});
  thread_exits = 0;
  for (int id = 0; id < 3; ++id)
    h.dispatcher.receive(Json{{"id", id}, {"cmd", "with_exit_work"}}.dump());
  h.dispatcher.wait_idle();
  EXPECT_EQ(thread_exits, 3);
  EXPECT_EQ(h.out->take().size(), 3u);
}

TEST(bridge, shutdown_stops_and_joins_running_background_calls) {
  std::atomic<bool> saw_stop{false};
  auto out = std::make_shared<Recorder>();
  {
    Dispatcher dispatcher(
        out, {{"wait_forever", Runs::background, {}, [&](const Args& a) -> Outcome {
                 std::mutex m;
                 std::condition_variable_any cv;
                 std::unique_lock lock(m);
                 cv.wait_for(lock, a.stop_token(), std::chrono::minutes(10), [] { return false; });
                 saw_stop = a.stop_token().stop_requested();
                 return fail("stopped");
               }}});
    dispatcher.receive(R"({"id":1,"cmd":"wait_forever"})");
  }  // closing the window destroys the dispatcher
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(out->take(), (std::vector<Json>{{{"reply", 1}, {"err", "stopped"}}}));
}

TEST(bridge, channel_records_keep_send_order_and_end_before_the_reply) {
  Harness h;
  auto msgs = h.send(
      {{"id", 3}, {"cmd", "count"}, {"args", {{"n", "200"}, {"onProgress", {{"__channel", 9}}}}}});
  ASSERT_EQ(msgs.size(), 202u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(msgs[i]["channel"], 9);
    EXPECT_EQ(msgs[i]["seq"], i);
    EXPECT_EQ(msgs[i]["record"]["i"], i);
  }
  EXPECT_EQ(msgs[200], (Json{{"channel", 9}, {"end", 200}}));
  EXPECT_EQ(msgs[201], (Json{{"reply", 3}, {"ok", 200}}));
}

TEST(bridge, background_calls_run_concurrently_and_all_settle) {
  Harness h;
  for (int id = 0; id < 8; ++id)
    h.dispatcher.receive(Json{
        {"id", id}, {"cmd", "count"}, {"args", {{"n", "50"}, {"onProgress", {{"__channel", id}}}}}}
                             .dump());
  h.dispatcher.wait_idle();
  std::map<int, int> next_seq;
  int replies = 0;
  for (const Json& m : h.out->take()) {
    if (m.contains("reply")) {
      ++replies;
    } else if (m.contains("seq")) {
      EXPECT_EQ(m["seq"].get<int>(), next_seq[m["channel"].get<int>()]++);
    }
  }
  EXPECT_EQ(replies, 8);
  for (auto [channel, n] : next_seq) EXPECT_EQ(n, 50) << channel;
}

TEST(bridge, events_reach_the_page_only_while_listened) {
  Harness h;
  EXPECT_EQ(h.send({{"id", 1}, {"cmd", "shout"}, {"args", {{"event", "prewarm:progress"}}}}).size(),
            1u);
  h.send({{"id", 2}, {"cmd", "event.listen"}, {"args", {{"event", "prewarm:progress"}}}});
  auto msgs = h.send({{"id", 3}, {"cmd", "shout"}, {"args", {{"event", "prewarm:progress"}}}});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], (Json{{"event", "prewarm:progress"}, {"payload", "line"}}));
  h.send({{"id", 4}, {"cmd", "event.unlisten"}, {"args", {{"event", "prewarm:progress"}}}});
  EXPECT_EQ(h.send({{"id", 5}, {"cmd", "shout"}, {"args", {{"event", "prewarm:progress"}}}}).size(),
            1u);
}

TEST(bridge, a_body_reading_an_undeclared_key_fails_its_call_naming_the_key) {
  Harness h({{"typo",
              Runs::inline_,
              {{"expectedHash", Arg::string}},
              [](const Args& a) -> Outcome { return Json(a.str("expected_hash")); }},
             {"typo_channel", Runs::background, {}, [](const Args& a) -> Outcome {
                a.channel("onProgress")->send(Json(1));
                return Json(nullptr);
              }}});
  EXPECT_EQ(
      h.send({{"id", 1}, {"cmd", "typo"}, {"args", {{"expectedHash", "ab"}}}}),
      std::vector<Json>{(Json{
          {"reply", 1},
          {"err", "typo: reads argument \"expected_hash\", which the command does not declare"}})});
  EXPECT_EQ(
      h.send({{"id", 2}, {"cmd", "typo_channel"}, {"args", Json::object()}}),
      std::vector<Json>{(Json{
          {"reply", 2},
          {"err",
           "typo_channel: reads argument \"onProgress\", which the command does not declare"}})});
}

// A row's keys and the kinds its body's parameter types give are what the dispatcher checks.
TEST(bridge, a_typed_row_declares_one_param_per_key_with_the_kind_of_its_type) {
  Command c = row(
      "typed", Runs::inline_,
      [](const Args&, const std::string& s, const std::optional<std::string>& o,
         const std::vector<std::string>& l, const Json& j, const Sink<Json>&) -> Outcome {
        return Json{{"s", s}, {"o", o.value_or("-")}, {"l", l}, {"j", j}};
      },
      "s", "o", "l", "j", "ch");
  EXPECT_EQ(c.params, (std::vector<Param>{{"s", Arg::string},
                                          {"o", Arg::optional_string},
                                          {"l", Arg::string_list},
                                          {"j", Arg::any},
                                          {"ch", Arg::channel}}));
  Harness h({std::move(c)});
  auto msgs = h.send({{"id", 1},
                      {"cmd", "typed"},
                      {"args", {{"s", "a"}, {"l", {"x"}}, {"j", 5}, {"ch", {{"__channel", 9}}}}}});
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(),
            (Json{{"reply", 1}, {"ok", {{"s", "a"}, {"o", "-"}, {"l", {"x"}}, {"j", 5}}}}));
}

TEST(bridge, command_table_names_are_unique) {
  std::set<std::string_view> seen;
  for (const Command& c : command_table()) EXPECT_TRUE(seen.insert(c.name).second) << c.name;
  EXPECT_TRUE(seen.contains("install_dir"));
  for (std::string_view name :
       {"prewarm_agent_sdk", "ensure_claude_code", "ensure_agent_browser_chrome"})
    EXPECT_TRUE(seen.contains(name)) << name;
}

}  // namespace
}  // namespace velmar::bridge
