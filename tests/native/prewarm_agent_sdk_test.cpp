/*
 * Runs prewarm_agent_sdk against small shell scripts placed at bin/uv in a scratch install folder,
 * and checks its result, the lines it reports and what it leaves on disk. The fake environment
 * decides where the product home is, and the stores uv/python and uv/cache are made there before
 * uv starts; uv itself takes HOME from the real process environment. A missing uv is a success
 * with nothing warmed, while a store that cannot be made, a failed start or exit, the time limit
 * and a stop are errors with fixed texts. Each test has its own scratch folder.
 */
#include "commands/prewarm_agent_sdk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <thread>

#include "planted.hpp"
#include "test_env.hpp"
#include "tool_stubs.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_env;
using testing::lines_of;
using testing::ScratchDir;
using testing::slurp;
using testing::write_stub;

// Collects the reported lines as copies, so they do not depend on the views passed in. The sink
// holds `this`, so the object has to stay in place until the run has ended.
struct Lines {
  std::vector<std::string> got;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) { got.emplace_back(line); };
  }
};

PrewarmOptions with_env(paths::Env env, std::chrono::milliseconds limit = 10s) {
  return {.env = std::move(env), .limits = {.uv = limit}};
}

TEST(prewarm_agent_sdk, without_uv_nothing_runs_and_nothing_is_created) {
  ScratchDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "install" / "bin");
  Lines lines;
  auto r = prewarm_agent_sdk((dir / "install").string(), lines.sink(),
                             with_env(fake_env({{"HOME", home.string()}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(Json(*r)), R"({"uv_path":"","sdk_version":"0.1.5","warmed":false})");
  EXPECT_TRUE(lines.got.empty());
  EXPECT_TRUE(fs::is_empty(home));
}

TEST(prewarm_agent_sdk, runs_uv_from_the_install_dir_with_stores_in_the_product_home) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  const fs::path uv = install / "bin" / "uv";
  const fs::path record = dir / "record";
  // The script writes its arguments one to a line, then appends the two store variables: 8 + 2 =
  // 10 lines in `record`. The first write uses >, which empties the file, so the second round does
  // not see the lines of the first. The reported lines go to standard error, and the last ends in
  // CR LF to show that the CR is dropped.
  write_stub(uv, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                     "'\n"
                     "printf '%s\\n%s\\n' \"$UV_PYTHON_INSTALL_DIR\" \"$UV_CACHE_DIR\" >> '" +
                     record.string() +
                     "'\n"
                     "echo 'Downloading cpython-3.12' >&2\n"
                     "echo 'Installed 3 packages' >&2\n"
                     "printf 'Resolved\\r\\n' >&2\n");
  const std::vector<std::string> args = {"run",
                                         "--python",
                                         "3.12",
                                         "--with",
                                         "velmar-agent-sdk==0.1.5",
                                         "python",
                                         "-c",
                                         "import velmar_agent_sdk"};
  struct Case {
    std::map<std::string, std::string> env;
    fs::path product_home;
  };
  const fs::path launcher_home = dir / "launcher-home";
  // An override names the product home itself; an empty one counts as unset and leaves
  // .velmar/local under HOME.
  for (const Case& c :
       {Case{{{"HOME", (dir / "home").string()}, {"VELMAR_LAUNCHER_HOME", launcher_home.string()}},
             launcher_home},
        Case{{{"HOME", (dir / "home").string()}, {"VELMAR_LAUNCHER_HOME", ""}},
             dir / "home" / ".velmar" / "local"}}) {
    Lines lines;
    auto r = prewarm_agent_sdk(install.string() + "/", lines.sink(), with_env(fake_env(c.env)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->uv_path, uv.string());
    EXPECT_EQ(r->sdk_version, "0.1.5");
    EXPECT_TRUE(r->warmed);
    EXPECT_EQ(lines.got, (std::vector<std::string>{"Downloading cpython-3.12",
                                                   "Installed 3 packages", "Resolved"}));
    std::vector<std::string> expected = args;
    expected.push_back((c.product_home / "uv" / "python").string());
    expected.push_back((c.product_home / "uv" / "cache").string());
    EXPECT_EQ(lines_of(record), expected);
    EXPECT_TRUE(fs::is_directory(c.product_home / "uv" / "python"));
    EXPECT_TRUE(fs::is_directory(c.product_home / "uv" / "cache"));
  }
  EXPECT_FALSE(fs::exists(install / "uv"));
}

TEST(prewarm_agent_sdk, an_empty_home_reaches_uv_unchanged) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  // ${HOME-unset} without a colon prints "unset" for a missing variable but not for an empty one,
  // so an empty HOME dropped on the way would show.
  write_stub(install / "bin" / "uv", "printf 'HOME=[%s]\\n' \"${HOME-unset}\" >&2\n");
  testing::ScopedEnv empty_home("HOME", "");
  Lines lines;
  auto r = prewarm_agent_sdk(install.string(), lines.sink(),
                             with_env(fake_env({{"VELMAR_LAUNCHER_HOME", (dir / "p").string()}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines.got, std::vector<std::string>{"HOME=[]"});
}

TEST(prewarm_agent_sdk, both_streams_are_drained_at_once_and_every_line_comes_before_the_result) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  // Far more than a pipe holds on standard error before the first stdout line: reading one
  // stream after the other would leave uv blocked until the limit.
  write_stub(install / "bin" / "uv",
             "i=0\nwhile [ $i -lt 4000 ]; do echo \"err $i ................................\" >&2; "
             "i=$((i+1)); done\necho out-last\n");
  Lines lines;
  auto r = prewarm_agent_sdk(install.string(), lines.sink(),
                             with_env(fake_env({{"HOME", (dir / "home").string()}}), 20s));
  ASSERT_TRUE(r) << r.error();
  // 4000 error lines and one from standard output: whatever is still in the pipes when uv exits is
  // delivered before the call returns.
  ASSERT_EQ(lines.got.size(), 4001u);
  // Each stream keeps its own order; the two are not ordered against each other.
  std::vector<std::string> err_lines;
  // The search starts at 4, past "err ", and finds the space after the number: "err 17 ...."
  // becomes "err 17".
  for (const auto& line : lines.got)
    if (line != "out-last") err_lines.push_back(line.substr(0, line.find(' ', 4)));
  ASSERT_EQ(err_lines.size(), 4000u);
  for (std::size_t i = 0; i < err_lines.size(); ++i)
    ASSERT_EQ(err_lines[i], "err " + std::to_string(i));
}

TEST(prewarm_agent_sdk, an_unsuccessful_uv_fails_with_its_status) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  struct Case {
    std::string body;
    std::string error;
  };
  // `$$` is the script's own process, so uv itself ends by the signal and not with an exit code.
  // The error gives the status alone; "nope" is not repeated in it.
  for (const Case& c :
       {Case{"echo nope >&2\nexit 2\n", "uv pre-warm failed (status exit status: 2)"},
        Case{"kill -KILL $$\n", "uv pre-warm failed (status signal: 9 (SIGKILL))"},
        Case{"kill -SEGV $$\n", "uv pre-warm failed (status signal: 11 (SIGSEGV))"}}) {
    write_stub(install / "bin" / "uv", c.body);
    Lines lines;
    auto r = prewarm_agent_sdk(install.string(), lines.sink(),
                               with_env(fake_env({{"HOME", (dir / "home").string()}})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(prewarm_agent_sdk, a_hanging_uv_is_killed_with_its_children_at_the_limit) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  const fs::path pid = dir / "sleeper.pid";
  // The sleeper inherits the script's output streams. Killing the script alone would leave them
  // open for up to 30 seconds, and reading to their end would last as long. "never" would show
  // that the script got past its wait.
  write_stub(install / "bin" / "uv",
             "echo started\nsleep 30 &\necho $! > '" + pid.string() + "'\nwait\necho never\n");
  Lines lines;
  const auto before = std::chrono::steady_clock::now();
  auto r = prewarm_agent_sdk(install.string(), lines.sink(),
                             with_env(fake_env({{"HOME", (dir / "home").string()}}), 1s));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "uv pre-warm timed out after 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(lines.got, std::vector<std::string>{"started"});
  EXPECT_TRUE(testing::gone_within(pid, 5s));  // the whole group, not uv alone
}

TEST(prewarm_agent_sdk, a_shutdown_ends_the_run_at_once) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  // exec makes the sleep the uv process itself. Its 30 seconds match the limit, so an end within
  // 10 has to come from the stop.
  write_stub(install / "bin" / "uv", "exec sleep 30\n");
  std::stop_source stop;
  // Declared after `stop`, so it is joined before the source it uses is destroyed. The 100 ms give
  // the run time to reach its wait.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  PrewarmOptions options = with_env(fake_env({{"HOME", (dir / "home").string()}}), 30s);
  options.stop = stop.get_token();
  const auto before = std::chrono::steady_clock::now();
  auto r = prewarm_agent_sdk(install.string(), nullptr, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "uv wait: task was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(prewarm_agent_sdk, a_line_that_is_not_utf8_ends_reporting_of_its_stream_only) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  // The streams are not ordered against each other, so the sleep gives out-1 time to be reported
  // before err-1, as the expected list needs. printf turns \377 into the byte 0xFF, which UTF-8
  // does not use: that line and out-2 after it are not reported, yet uv still counts as warmed.
  // err-2 carries a valid two-byte character and passes.
  write_stub(install / "bin" / "uv",
             "echo out-1\nprintf 'bad \\377\\n'\necho out-2\n"
             "sleep 0.1\necho err-1 >&2\necho 'err-2 \xc3\xa9' >&2\n");
  Lines lines;
  auto r = prewarm_agent_sdk(install.string(), lines.sink(),
                             with_env(fake_env({{"HOME", (dir / "home").string()}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->warmed);
  EXPECT_EQ(lines.got, (std::vector<std::string>{"out-1", "err-1", "err-2 \xc3\xa9"}));
}

TEST(prewarm_agent_sdk, setup_failures_have_their_texts) {
  ScratchDir dir;
  const fs::path install = dir / "install";
  write_stub(install / "bin" / "uv", "exit 0\n");
  const fs::path file = dir / "plain-file";
  std::ofstream(file) << "x";
  // Here uv is a folder and uv/cache a plain file, so the Python store can be made and the cache
  // store fails. With `file` as the product home, the first store already fails.
  const fs::path cache_blocked = dir / "cache-blocked";
  fs::create_directories(cache_blocked / "uv");
  std::ofstream(cache_blocked / "uv" / "cache") << "x";
  struct Case {
    paths::Env env;
    std::string error;
  };
  for (const Case& c : {
           Case{fake_env({}), "could not resolve user home dir"},
           Case{fake_env({{"VELMAR_LAUNCHER_HOME", file.string()}}),
                "create UV_PYTHON_INSTALL_DIR: Not a directory (os error 20)"},
           Case{fake_env({{"VELMAR_LAUNCHER_HOME", cache_blocked.string()}}),
                "create UV_CACHE_DIR: Not a directory (os error 20)"},
       }) {
    auto r = prewarm_agent_sdk(install.string(), nullptr, with_env(c.env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  // Present but not executable: the directories are made, then uv cannot start.
  write_stub(install / "bin" / "uv", "exit 0\n", fs::perms(0644));
  // Mode 0644 has no execute bit, which stops root too. The file still counts as present, so this
  // is an error and not the quiet result of a missing uv.
  auto r = prewarm_agent_sdk(install.string(), nullptr,
                             with_env(fake_env({{"VELMAR_LAUNCHER_HOME", (dir / "d").string()}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn uv: Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_directory(dir / "d" / "uv" / "cache"));
}

// No release puts anything at "uv", so a link at any level of the stores is the user's own:
// one to a folder of theirs elsewhere is followed, and the stores are made there.
TEST(prewarm_agent_sdk, the_users_link_at_any_level_of_the_stores_is_followed) {
  for (const std::string link : {"uv", "uv/python", "uv/cache"}) {
    SCOPED_TRACE(link);
    ScratchDir dir;
    const fs::path install = dir / "install";
    const fs::path ran = dir / "ran";
    write_stub(install / "bin" / "uv", "touch '" + ran.string() + "'\n");
    const fs::path home = dir / "home", elsewhere = dir / "elsewhere";
    ASSERT_TRUE(testing::plant_folder_link(testing::FolderLink::own, home / link, elsewhere));
    auto r = prewarm_agent_sdk(install.string(), nullptr,
                               with_env(fake_env({{"VELMAR_LAUNCHER_HOME", home.string()}})));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(ran));
    EXPECT_TRUE(fs::is_symlink(home / link));
    EXPECT_TRUE(fs::is_directory(home / "uv" / "python"));
    EXPECT_TRUE(fs::is_directory(home / "uv" / "cache"));
    EXPECT_EQ(fs::canonical(home / link), fs::canonical(elsewhere));
  }
}

// Any other link there (to a file, to nothing, another user's, or to another user's folder)
// is refused naming it; uv never starts then.
TEST(prewarm_agent_sdk, any_other_link_at_the_stores_is_refused_naming_it) {
  struct Case {
    std::string link;
    std::string error;
  };
  // {home} is filled in before comparing, since the scratch folder differs each round. A link at
  // uv is met while making the Python store, so the error names that step; uv/cache is reached
  // once that store is there.
  for (const Case& c : {
           Case{"uv", "create UV_PYTHON_INSTALL_DIR: {home}/uv is a link, not a folder"},
           Case{"uv/python",
                "create UV_PYTHON_INSTALL_DIR: {home}/uv/python is a link, not a folder"},
           Case{"uv/cache", "create UV_CACHE_DIR: {home}/uv/cache is a link, not a folder"},
       }) {
    for (const auto kind : testing::kForeignFolderLinks) {
      SCOPED_TRACE(c.link + ": " + testing::folder_link_name(kind));
      ScratchDir dir;
      const fs::path install = dir / "install";
      const fs::path ran = dir / "ran";
      write_stub(install / "bin" / "uv", "touch '" + ran.string() + "'\n");
      const fs::path home = dir / "home", elsewhere = dir / "elsewhere";
      // The two kinds that need another user are skipped without root, so at most 3 x 2 of the 3 x
      // 4 combinations run then.
      if (!testing::plant_folder_link(kind, home / c.link, elsewhere)) continue;
      // `elsewhere` holds one entry for a link to a file and none for the other kinds; the same
      // count afterwards shows that nothing was made through the link.
      const auto before = std::distance(fs::directory_iterator(elsewhere), {});
      auto r = prewarm_agent_sdk(install.string(), nullptr,
                                 with_env(fake_env({{"VELMAR_LAUNCHER_HOME", home.string()}})));
      ASSERT_FALSE(r);
      std::string want = c.error;
      want.replace(want.find("{home}"), 6, home.string());
      EXPECT_EQ(r.error(), want);
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), before);
      EXPECT_FALSE(fs::exists(ran));
    }
  }
}

}  // namespace
}  // namespace velmar::commands
