// The three tool commands as the page calls them: through the command table and the
// dispatcher, side by side, while the page keeps being answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "bridge/bridge.hpp"
#include "bridge/command_table.hpp"
#include "bridge_harness.hpp"
#include "invoke.hpp"
#include "test_env.hpp"
#include "tool_stubs.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Recorder;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_stub;

// Index of the reply to call `id`, or -1.
long reply_at(const std::vector<Json>& messages, int id) {
  // Events in the same list carry no "reply" key, so contains is asked before the value is
  // compared.
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].contains("reply") && messages[i]["reply"] == id) return static_cast<long>(i);
  return -1;
}

// Polls every 10 ms until the whole set exists at once. The deadline is checked only after a
// failed look, so the files are looked at at least once even with a limit of zero.
bool all_exist(const std::vector<fs::path>& files, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::ranges::all_of(files, [](const fs::path& p) { return fs::exists(p); })) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Overlap is shown by the start marks: each must appear while the release file is still absent.
// Run one after another, the first stub would hold for 400 rounds of 0.05 s, at least 20 s, before
// the next could start, and the 20 s wait would fail.
TEST(tool_commands, run_side_by_side_in_the_background_while_the_page_is_answered) {
  ScratchDir dir;
  const fs::path home = dir / "home";
  // The install_dir call below gets no argument and must still answer this folder, under the HOME
  // set here.
  const fs::path install = home / ".velmar" / "local";
  const fs::path bin = dir / "bin";
  const fs::path release = dir / "release";
  fs::create_directories(dir / "tmp");
  ScopedEnv home_var("HOME", home.string());
  // The scratch folder comes first so that the curl and bash stubs win over the real ones; the
  // system folders stay because the stubs need touch, sleep and mkdir.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());

  // Each stub marks that it started, then holds its thread until the test releases it
  // (bounded, so a failing test cannot leave it behind).
  auto started = [&](const std::string& who) { return dir / ("started-" + who); };
  auto hold = [&](const std::string& who) {
    return "touch '" + started(who).string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
           "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
  };
  // The line is printed only after the hold, so no progress event can exist before the release.
  write_stub(install / "bin" / "uv", hold("uv") + "echo 'warming up' >&2\n");
  // Holds and leaves its mark only when the first argument is install; other uses exit at once.
  write_stub(install / "bin" / "agent-browser",
             "case \"$1\" in install) " + hold("agent-browser") + " ;; esac\n");
  // What curl prints is itself a shell script; running it creates the claude file that the second
  // reply reports.
  write_stub(bin / "curl", hold("curl") +
                               "echo 'mkdir -p \"$HOME/.local/bin\" && touch "
                               "\"$HOME/.local/bin/claude\"'\n");
  write_stub(bin / "bash", "exec /bin/sh \"$1\"\n");

  auto out = std::make_shared<Recorder>();
  bridge::Dispatcher dispatcher(out, command_table());
  dispatcher.events().listen("prewarm:progress");
  dispatcher.call(1, "prewarm_agent_sdk", Json{{"installDir", install.string()}});
  dispatcher.call(2, "ensure_claude_code", Json::object());
  dispatcher.call(3, "ensure_agent_browser_chrome", Json::object());

  // All three children run at the same time, and an inline call is answered meanwhile.
  ASSERT_TRUE(all_exist({started("uv"), started("curl"), started("agent-browser")}, 20s));
  // The messages are read straight after this call with no wait, so the reply must be there when
  // call returns. A count of one also shows that the three held commands have sent nothing yet.
  dispatcher.call(4, "install_dir", Json::object());
  auto messages = out->seen();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (Json{{"reply", 4}, {"ok", install.string()}}));

  // Creating the file ends all three loops at once.
  std::ofstream(release) << "";
  dispatcher.wait_idle();
  messages = out->seen();
  // A missing event gives the index messages.size(), which the next assertion catches.
  const long event =
      std::ranges::find(messages, Json{{"event", "prewarm:progress"}, {"payload", "warming up"}}) -
      messages.begin();
  ASSERT_LT(event, static_cast<long>(messages.size()));
  // Stops the test on -1 before the result is used as an index.
  ASSERT_GE(reply_at(messages, 1), 0);
  EXPECT_LT(event, reply_at(messages, 1));
  EXPECT_EQ(messages[reply_at(messages, 1)]["ok"],
            (Json{{"uv_path", (install / "bin" / "uv").string()},
                  {"sdk_version", "0.1.5"},
                  {"warmed", true}}));
  ASSERT_GE(reply_at(messages, 2), 0);
  EXPECT_EQ(
      messages[reply_at(messages, 2)]["ok"],
      (Json{{"path", (home / ".local" / "bin" / "claude").string()}, {"installed_now", true}}));
  ASSERT_GE(reply_at(messages, 3), 0);
  EXPECT_EQ(messages[reply_at(messages, 3)], (Json{{"reply", 3}, {"ok", nullptr}}));
}

TEST(tool_commands, prewarm_lines_reach_the_command_line_as_events_before_the_reply) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  // One line goes to stdout and one to stderr, so both streams must be reported.
  write_stub(install / "bin" / "uv", "echo one\necho two >&2\n");
  fs::create_directories(dir / "home");  // where the installer lock is taken
  ScopedEnv home("HOME", (dir / "home").string());
  const auto invoked =
      testing::invoke_installer("prewarm_agent_sdk", Json{{"installDir", install.string()}});
  EXPECT_EQ(invoked.status, 0);
  const auto lines = invoked.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::vector<Json> events(lines.begin(), lines.begin() + 2);
  // Two streams have no fixed order between them, so the events are sorted by payload: "one"
  // before "two". The reply is left out of the sort because its place, last, is part of what is
  // tested.
  std::ranges::sort(events, {}, [](const Json& j) { return j["payload"].get<std::string>(); });
  EXPECT_EQ(events[0], (Json{{"event", "prewarm:progress"}, {"payload", "one"}}));
  EXPECT_EQ(events[1], (Json{{"event", "prewarm:progress"}, {"payload", "two"}}));
  EXPECT_EQ(lines[2]["ok"]["warmed"], true);
}

}  // namespace
}  // namespace velmar
