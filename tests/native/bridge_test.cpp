#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bridge/command_table.hpp"
#include "bridge/facilities.hpp"

namespace velmar::bridge {
namespace {

class Recorder final : public Transport {
 public:
  void post(std::string message) override {
    std::lock_guard lock(mutex);
    messages.push_back(Json::parse(message));
  }
  std::vector<Json> take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
  std::mutex mutex;
  std::vector<Json> messages;
};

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

TEST(bridge, malformed_messages_never_crash_the_host) {
  Harness h;
  for (const char* raw :
       {"", "not json", "[]", "42", R"({"cmd":"echo"})", R"({"id":"x","cmd":"echo"})",
        "{\"id\":1,\"cmd\":\"echo\",\"args\":{\"text\":\"\xff\"}}"}) {
    h.dispatcher.receive(raw);
  }
  h.dispatcher.wait_idle();
  for (const Json& m : h.out->take()) EXPECT_TRUE(m.contains("reply")) << m;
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

TEST(bridge, deadline_slot_starts_empty) {
  Harness h;
  std::lock_guard lock(h.dispatcher.deadline_state().mutex);
  EXPECT_EQ(h.dispatcher.deadline_state().current, nullptr);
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
