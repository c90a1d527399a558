/*
 * Drives ensure_agent_browser_chrome against a scratch home folder where a shell script plays
 * agent-browser, then checks the returned error, the arguments the script was run with and the
 * installer log. A test edits the script's snippets, bakes them in with write_tool, makes the call
 * with options() and reads the record back through runs(). The sequence under test is --version,
 * then install, then doctor; the last runs only if the browser store held no entry beforehand and
 * the log can be written. Since the scene sets HOME for the whole process, the script and the code
 * under test see the same folder.
 */
#include "commands/ensure_agent_browser_chrome.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stop_token>
#include <thread>

#include "invoke.hpp"
#include "planted.hpp"
#include "test_env.hpp"
#include "tool_stubs.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::lines_of;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;
using testing::write_stub;

// Quotes a path for the shell text of a stub. Nothing inside is escaped, so the path must not
// itself contain a single quote.
std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A home folder with the product installed in it and a stub agent-browser whose behaviour
// per argument the test chooses. Every run is recorded as "argument|HOME".
struct Scene {
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed last.
  ScratchDir dir;
  fs::path home = dir / "home";
  fs::path install = home / ".velmar" / "local";
  fs::path tool = install / "bin" / "agent-browser";
  fs::path store = home / ".agent-browser" / "browsers";
  fs::path log = install / "logs" / "installer.log";
  fs::path calls = dir / "calls";
  ScopedEnv home_var{"HOME", home.string()};
  // Shell snippets, one per argument. The default install adds an entry to the store, which makes
  // a second call on the same scene a warm one. The default doctor alternates stdout and stderr so
  // that a report with the streams out of order is noticed.
  std::map<std::string, std::string> act = {
      {"--version", "echo 'agent-browser 0.9.1'"},
      {"install", "echo 'installing chrome'; mkdir -p \"$HOME/.agent-browser/browsers/chrome-1\""},
      {"doctor", "echo 'doctor: ok'; echo 'doctor: warning' >&2; echo 'doctor: done'"},
  };

  Scene() { fs::create_directories(home); }

  // Copies the snippets into the script as they are now, so a later change to act needs another
  // write_tool. The record is written before the case statement, so runs that fail or kill
  // themselves are still listed. ${HOME-unset}, without a colon, prints "unset" only for an absent
  // HOME; an empty one is recorded as empty.
  void write_tool(fs::perms mode = fs::perms(0755)) {
    write_stub(tool,
               "printf '%s|%s\\n' \"$1\" \"${HOME-unset}\" >> " + q(calls) +
                   "\ncase \"$1\" in\n  --version) " + act["--version"] + " ;;\n  install) " +
                   act["install"] + " ;;\n  doctor) " + act["doctor"] + " ;;\nesac\n",
               mode);
  }

  // The home lookup always answers with the scene's home, whatever HOME holds, while getenv reads
  // the real environment. That lets a test change HOME alone.
  AgentBrowserOptions options(std::chrono::milliseconds limit = 10s) const {
    return {.env = {paths::system_env().getenv, [h = home.string()] { return h; }},
            .limits = {.run = limit}};
  }

  // The arguments the tool was run with, in order.
  std::vector<std::string> runs() const {
    std::vector<std::string> args;
    for (const auto& line : lines_of(calls)) args.push_back(line.substr(0, line.find('|')));
    return args;
  }
};

// Also the expected runs when the store is empty but the log cannot be opened: the doctor is then
// not started.
const std::vector<std::string> kWarmRuns = {"--version", "install"};
const std::vector<std::string> kColdRuns = {"--version", "install", "doctor"};
const std::string kDoctorReport = "doctor: ok\ndoctor: warning\ndoctor: done\n";

TEST(ensure_agent_browser_chrome, a_missing_tool_is_reported_with_its_path) {
  Scene s;
  auto r = ensure_agent_browser_chrome(s.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "agent-browser binary missing at " + s.tool.string() + ". Re-run the installer.");
}

TEST(ensure_agent_browser_chrome, failing_runs_stop_the_call_with_their_exit_code) {
  struct Case {
    std::string arg, act, error;
    std::vector<std::string> runs;
  };
  // $$ is the stub's own shell, so kill ends the very process being waited for. A death by signal
  // has no exit code and is reported as -1.
  for (const Case& c : {
           Case{"--version",
                "exit 1",
                "agent-browser --version exited 1; binary may be corrupt.",
                {"--version"}},
           Case{"--version",
                "kill -KILL $$",
                "agent-browser --version exited -1; binary may be corrupt.",
                {"--version"}},
           Case{"install", "exit 4", "agent-browser install exited 4", kWarmRuns},
           Case{"install", "kill -TERM $$", "agent-browser install exited -1", kWarmRuns},
       }) {
    Scene s;
    s.act[c.arg] = c.act;
    s.write_tool();
    auto r = ensure_agent_browser_chrome(s.options());
    ASSERT_FALSE(r) << c.act;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(s.runs(), c.runs);
    EXPECT_FALSE(fs::exists(s.log));
  }
}

TEST(ensure_agent_browser_chrome, a_tool_that_cannot_start_is_an_exec_failure) {
  Scene s;
  // The file exists but has no execute bit, so it passes the missing-binary check and fails only
  // at exec, with error 13.
  s.write_tool(fs::perms(0644));
  auto r = ensure_agent_browser_chrome(s.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent-browser --version: exec failed: Permission denied (os error 13)");
}

TEST(ensure_agent_browser_chrome, a_cold_install_appends_the_doctor_report_once) {
  Scene s;
  s.write_tool();
  auto r = ensure_agent_browser_chrome(s.options());
  ASSERT_TRUE(r) << r.error();
  // "install" filled the store, yet the decision made before it stands.
  EXPECT_EQ(s.runs(), kColdRuns);
  EXPECT_EQ(slurp(s.log), kDoctorReport);  // logs folder created, both streams in order

  // Now the store holds a browser: no report, the log as it was.
  r = ensure_agent_browser_chrome(s.options());
  ASSERT_TRUE(r) << r.error();
  // The calls file is appended to across both calls, so the three cold runs are followed by the
  // two warm ones.
  std::vector<std::string> both = kColdRuns;
  both.insert(both.end(), kWarmRuns.begin(), kWarmRuns.end());
  EXPECT_EQ(s.runs(), both);
  EXPECT_EQ(slurp(s.log), kDoctorReport);
}

TEST(ensure_agent_browser_chrome, the_store_decides_between_cold_and_warm) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> setup;
    bool cold;
  };
  for (const Case& c : {
           Case{"empty store", [](Scene& s) { fs::create_directories(s.store); }, true},
           Case{"store is a file",
                [](Scene& s) {
                  fs::create_directories(s.store.parent_path());
                  std::ofstream(s.store) << "x";
                },
                true},
           Case{"one entry", [](Scene& s) { fs::create_directories(s.store / "chrome-1"); }, false},
           Case{"one hidden file",
                [](Scene& s) {
                  fs::create_directories(s.store);
                  // Even an empty dot file counts as an entry, so this store is warm.
                  std::ofstream(s.store / ".lock") << "";
                },
                false},
       }) {
    Scene s;
    // Leaves the store as setup made it. The default snippet would run mkdir below the store,
    // which fails when the store is a file.
    s.act["install"] = "true";
    s.write_tool();
    c.setup(s);
    fs::create_directories(s.log.parent_path());
    // Text already in the log shows that a cold call appends to it and a warm call leaves it
    // alone.
    std::ofstream(s.log) << "earlier report\n";
    auto r = ensure_agent_browser_chrome(s.options());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(s.runs(), c.cold ? kColdRuns : kWarmRuns) << c.name;
    EXPECT_EQ(slurp(s.log), "earlier report\n" + (c.cold ? kDoctorReport : "")) << c.name;
  }
}

TEST(ensure_agent_browser_chrome, nothing_about_the_doctor_fails_the_call) {
  struct Case {
    std::string name;
    std::string doctor;
    std::function<void(Scene&)> setup;
    std::vector<std::string> runs;
  };
  for (const Case& c : {
           Case{"doctor exits 1", "echo broken; exit 1", [](Scene&) {}, kColdRuns},
           Case{"doctor killed", "kill -KILL $$", [](Scene&) {}, kColdRuns},
           Case{"logs folder is a file", "echo x",
                [](Scene& s) {
                  fs::create_directories(s.install);
                  std::ofstream(s.install / "logs") << "x";
                },
                kWarmRuns},
           // A link at "logs" that is not the user's own to a folder is not followed: the
           // report goes nowhere.
           Case{"logs folder is a link to nothing", "echo x",
                [](Scene& s) {
                  // A failed ASSERT here returns from the lambda only; the test body carries on.
                  ASSERT_TRUE(testing::plant_folder_link(
                      testing::FolderLink::dangling, s.install / "logs", s.dir / "elsewhere-dir"));
                },
                kWarmRuns},
           Case{"log is a link", "echo x",
                [](Scene& s) {
                  fs::create_directories(s.log.parent_path());
                  std::ofstream(s.dir / "elsewhere") << "keep\n";
                  fs::create_symlink(s.dir / "elsewhere", s.log);
                },
                kWarmRuns},
       }) {
    Scene s;
    s.act["doctor"] = c.doctor;
    s.write_tool();
    c.setup(s);
    auto r = ensure_agent_browser_chrome(s.options());
    EXPECT_TRUE(r) << c.name;
    EXPECT_EQ(s.runs(), c.runs) << c.name;
    // Only the case with a linked log creates this file; its text must survive, as the report may
    // not be written through the link.
    if (fs::exists(s.dir / "elsewhere")) {
      EXPECT_EQ(slurp(s.dir / "elsewhere"), "keep\n");
    }
    if (fs::exists(s.dir / "elsewhere-dir")) {
      EXPECT_TRUE(fs::is_empty(s.dir / "elsewhere-dir")) << c.name;
    }
  }
}

// The doctor's report goes into the installer's log, through the user's own link at "logs"
// (logs kept on another disk) and through no other.
TEST(ensure_agent_browser_chrome, the_report_follows_only_the_users_own_link_at_logs) {
  {
    Scene s;
    s.write_tool();
    ASSERT_TRUE(testing::plant_folder_link(testing::FolderLink::own, s.install / "logs",
                                           s.dir / "elsewhere"));
    ASSERT_TRUE(ensure_agent_browser_chrome(s.options()));
    EXPECT_EQ(s.runs(), kColdRuns);
    EXPECT_EQ(slurp(s.dir / "elsewhere" / "installer.log"), kDoctorReport);
  }
  for (const auto kind : testing::kForeignFolderLinks) {
    SCOPED_TRACE(testing::folder_link_name(kind));
    Scene s;
    s.write_tool();
    // A kind of link that cannot be planted here is skipped, not failed.
    if (!testing::plant_folder_link(kind, s.install / "logs", s.dir / "elsewhere")) continue;
    // Counts entries instead of expecting none, since the target may already hold some; the report
    // must add nothing to it.
    const auto before = std::distance(fs::directory_iterator(s.dir / "elsewhere"), {});
    ASSERT_TRUE(ensure_agent_browser_chrome(s.options()));
    EXPECT_EQ(s.runs(), kWarmRuns);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir / "elsewhere"), {}), before);
  }
}

TEST(ensure_agent_browser_chrome, home_is_filled_in_only_when_absent) {
  struct Case {
    std::optional<std::string> home;
    std::string child_sees;
  };
  Scene s;
  s.write_tool();
  // An unset HOME reaches the tool as the home from options(); an empty one is passed on as it is.
  for (const Case& c : {Case{std::nullopt, s.home.string()}, Case{"", ""}}) {
    fs::remove(s.calls);
    // The first case's install fills the store. Emptying it makes each case cold, so all three
    // runs are recorded and checked.
    fs::remove_all(s.store);
    ScopedEnv home("HOME", c.home);
    auto r = ensure_agent_browser_chrome(s.options());
    ASSERT_TRUE(r) << r.error();
    const auto lines = lines_of(s.calls);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
      EXPECT_EQ(line.substr(line.find('|') + 1), c.child_sees) << c.home.value_or("(unset)");
  }
}

TEST(ensure_agent_browser_chrome, runs_outliving_the_limit_are_killed_with_their_children) {
  Scene s;
  const fs::path pid = s.dir / "sleeper.pid";
  // The background sleep is a child of the stub, and wait keeps the stub alive beside it. Killing
  // the stub alone would leave the sleep running for 30s, well past the 5s that gone_within
  // allows.
  const std::string hang = "sleep 30 & echo $! > " + q(pid) + "; wait";
  s.act["install"] = hang;
  s.write_tool();
  auto r = ensure_agent_browser_chrome(s.options(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent-browser install timed out after 1s");
  EXPECT_TRUE(testing::gone_within(pid, 5s));

  // A hanging doctor is ended too, and the call still succeeds.
  fs::remove(pid);
  // Install now succeeds without filling the store, so the call is still cold and reaches the
  // doctor.
  s.act["install"] = "true";
  s.act["doctor"] = "echo checking; " + hang;
  s.write_tool();
  r = ensure_agent_browser_chrome(s.options(1s));
  EXPECT_TRUE(r);
  // What the doctor printed before it was killed stays in the log.
  EXPECT_EQ(slurp(s.log), "checking\n");
  EXPECT_TRUE(testing::gone_within(pid, 5s));

  // A shutdown ends a run at once.
  s.act["--version"] = "exec sleep 30";
  s.write_tool();
  std::stop_source stop;
  // Declared after stop, which it uses by reference, so it is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // With a 30s limit, the stop request after 100ms is what ends the run, and the error text tells
  // it apart from a timeout.
  AgentBrowserOptions options = s.options(30s);
  options.stop = stop.get_token();
  r = ensure_agent_browser_chrome(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent-browser --version: task join error: task was cancelled");
}

TEST(ensure_agent_browser_chrome, tool_output_stays_off_the_invoke_protocol) {
  Scene s;
  s.write_tool();
  // No options are passed here, so the installer finds the scene through the HOME set by home_var.
  const auto invoked = testing::invoke_installer("ensure_agent_browser_chrome");
  EXPECT_EQ(invoked.status, 0);
  // An exact match: a single line of tool output mixed into the reply would fail it, though all
  // three runs print something.
  EXPECT_EQ(invoked.out, "{\"reply\":1,\"ok\":null}\n");
  EXPECT_EQ(s.runs(), kColdRuns);
}

}  // namespace
}  // namespace velmar::commands
