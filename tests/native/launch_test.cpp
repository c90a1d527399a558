// Starting the launcher: which program, its log, its session, and the wait for its pid file.
#include "commands/launch.hpp"

#include "commands/wait_health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "launcher_fixtures.hpp"
#include "planted.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::end_child;
using testing::eventually;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_script;
using testing::write_text;

// A user's home and an install directory in it, with HOME pointing there for the launcher
// too (it inherits the installer's environment), on a port of its own.
struct Studio {
  // Declared first because home_var's initializer calls dir.path(). Members are destroyed in
  // reverse order, so the directory also goes last, after the destructor body has ended the
  // processes running from it.
  ScratchDir dir;
  ScopedEnv home_var{"HOME", dir.path().string()};
  ScopedEnv port_var{"VELMAR_LAUNCHER_PORT", "0"};
  std::vector<std::string> diagnostics;
  // Filled by the diagnostic callback in launch(), in the order of the starts, so it also holds
  // launchers whose launch() returned an error.
  std::vector<pid_t> started;

  ~Studio() {
    // A pid that has already been reaped is no obstacle: waitpid in end_child then returns -1 and
    // not 0, so its loop ends without waiting.
    for (pid_t pid : started) end_child(pid);
  }
  fs::path product() const { return dir.path() / ".velmar" / "local"; }
  fs::path install() const { return product(); }
  fs::path bundled() const {
    return install() / "Velmar Studio.app" / "Contents" / "MacOS" / "velmar-launcher";
  }
  fs::path top() const { return install() / "velmar-launcher"; }
  fs::path pid_file() const { return product() / "pids" / "launcher.pid"; }
  fs::path log() const { return product() / "logs" / "launcher-stdout.log"; }

  void place_sample(const fs::path& at) {
    fs::create_directories(at.parent_path());
    // A real copy, not a link: /proc/<pid>/exe must resolve to the path inside this install for
    // the comparisons with exe_of to tell the two places apart.
    fs::copy_file(VELMAR_SAMPLE_LAUNCHER, at, fs::copy_options::overwrite_existing);
  }

  Result<void> launch(std::chrono::milliseconds announce = 10s) {
    // HOME is given twice on purpose: here for launch_studio's own lookups, and through home_var
    // for the process environment that the launcher inherits.
    LaunchOptions o{.env = testing::fake_env({{"HOME", dir.path().string()}}),
                    .limits = {.announce = announce, .poll = 20ms},
                    .diagnostic = [this](std::string_view line) {
                      diagnostics.emplace_back(line);
                      static const std::regex pid_re("pid=(\\d+) ");
                      std::smatch m;
                      // A named string is needed because the matches in `m` are iterators into it.
                      // From "... pid=4242 from /x" the group yields "4242"; the pattern's
                      // trailing space makes sure the number is complete.
                      const std::string s(line);
                      if (std::regex_search(s, m, pid_re)) started.push_back(std::stoi(m[1]));
                    }};
    return launch_studio(install().string(), o);
  }
  // Gives -1 when nothing was started, a value end_child ignores.
  pid_t last_started() const { return started.empty() ? -1 : started.back(); }
};

std::string exe_of(pid_t pid) {
  // Without an error_code argument read_symlink throws if the process has gone, so the test fails
  // there instead of comparing an empty path.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
}

TEST(launch, the_bundled_launcher_is_preferred) {
  Studio s;
  s.place_sample(s.bundled());
  s.place_sample(s.top());
  ASSERT_EQ(s.launch(), Result<void>());
  EXPECT_EQ(exe_of(s.last_started()), s.bundled().string());
  // Comparing the whole vector also shows that exactly one line was reported, so no second start
  // was announced.
  EXPECT_EQ(s.diagnostics,
            std::vector<std::string>{"studio-installer: spawned velmar-launcher pid=" +
                                     std::to_string(s.last_started()) + " from " +
                                     s.bundled().string() + "\n"});
}

TEST(launch, the_top_level_launcher_when_there_is_no_bundle) {
  Studio s;
  s.place_sample(s.top());
  ASSERT_EQ(s.launch(), Result<void>());
  EXPECT_EQ(exe_of(s.last_started()), s.top().string());
  // The pid the launcher wrote itself must be the one announced at the spawn, which ties the two
  // sources together.
  EXPECT_EQ(launcher::read_launcher_pid(s.pid_file()), s.last_started());
}

TEST(launch, no_launcher_is_an_error_before_anything_is_created) {
  Studio s;
  fs::create_directories(s.install());
  // The message names the top-level path even though the bundled one is missing as well.
  EXPECT_EQ(s.launch(), fail("velmar-launcher binary not found at " + s.top().string() +
                             ". The installer archive may be incomplete."));
  EXPECT_FALSE(fs::exists(s.product() / "logs"));
  EXPECT_TRUE(s.started.empty());
}

TEST(launch, the_launcher_runs_detached_in_its_own_session_writing_to_the_log) {
  Studio s;
  s.place_sample(s.top());
  write_text(s.log(), "earlier run\n");
  ASSERT_EQ(s.launch(), Result<void>());
  const pid_t pid = s.last_started();
  const std::string proc = "/proc/" + std::to_string(pid);

  // A process that has called setsid leads both its session and its process group, so both ids
  // equal its pid.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), s.log());
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), s.log());
  // The kernel ends each argument in cmdline with a NUL. The char '\0' appends one, whereas the
  // string literal "\0" would append nothing.
  EXPECT_EQ(read_text(proc + "/cmdline"), s.top().string() + '\0' + "--no-browser" + '\0');

  // Both streams are appended after what was there.
  ASSERT_TRUE(
      eventually([&] { return read_text(s.log()).find("listening") != std::string::npos; }));
  const std::string log = read_text(s.log());
  EXPECT_TRUE(log.starts_with("earlier run\nvelmar-launcher: ")) << log;
  // Ended here and not left to the destructor, because the next check needs the launcher's closing
  // line, which must reach the same log after SIGTERM.
  end_child(pid);
  ASSERT_TRUE(eventually([&] { return read_text(s.log()).find("stopped") != std::string::npos; }));
}

TEST(launch, any_live_process_named_by_the_pid_file_is_accepted_at_once) {
  // A live process that is not the launcher: the pid file will name this one, while launch_studio
  // starts a different one.
  auto other = process::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  const std::string pid = std::to_string(other->pid());
  // Any white space ends the pid, and a file may hold more than the pid.
  for (const std::string& text : {" " + pid + " \n", pid + " and more words", "+" + pid,
                                  pid + "\xC2\xA0", "\xE2\x80\x83" + pid + "\xE2\x80\x83\n",
                                  pid + "\nstarted-by=" + std::string(100, 'x') + "\n"}) {
    SCOPED_TRACE(text);
    Studio s;
    write_script(s.top(), "exec sleep 30\n");  // never writes a pid file itself
    // Written before the launch, so a usable pid is there at the first look and the 10 s announce
    // limit should never come into play.
    write_text(s.pid_file(), text);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(s.launch(), Result<void>());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // The process just spawned is left alone although the pid file names another.
    EXPECT_TRUE(testing::process_running(s.last_started()));
  }
}

TEST(launch, a_launcher_that_never_announces_itself_is_an_error_and_keeps_running) {
  // "none" stands for no file at all, while "" writes an empty one. None of the others gives a
  // positive pid, so each must count as not announced yet.
  for (const std::string text : {"0", "-7", "letters", "", "none"}) {
    SCOPED_TRACE(text);
    Studio s;
    write_script(s.top(), "exec sleep 30\n");
    if (text != "none") write_text(s.pid_file(), text);
    EXPECT_EQ(s.launch(1s), fail("velmar-launcher did not appear in " + s.pid_file().string() +
                                 " after 1s. Check logs at " + s.log().string() + "."));
    // The pid was recorded when the spawn was reported, before the wait failed, so the destructor
    // can still end this launcher.
    ASSERT_EQ(s.started.size(), 1u);
    EXPECT_TRUE(testing::process_running(s.last_started()));
  }
}

// A launcher stub that announces itself, says why it gives up, and ends with status 1 once
// `gate` exists (at once without one).
std::string failing_launcher(const fs::path& pid_file, const std::string& gate = "") {
  // The shell runs the script without an exec, so $$ is the very pid that was spawned. The pid is
  // written before the message and the exit, so a launcher with a gate is sure to be seen alive.
  return "mkdir -p '" + pid_file.parent_path().string() + "'\necho $$ > '" + pid_file.string() +
         "'\necho 'velmar-launcher: cannot start'\n" +
         (gate.empty() ? "" : "while [ ! -e '" + gate + "' ]; do sleep 0.01; done\n") + "exit 1\n";
}

// Runs the health wait against a port that refuses every connection and collects its events. An
// unreachable launcher is not an error result: the call still succeeds, and the last record
// carries the reason.
Result<void> wait_for_launcher(Studio& s, std::vector<HealthEvent>& records) {
  testing::RefusingPort nothing;  // nothing answers: only the launcher's end can tell
  DeadlineSlot slot;
  WaitOptions o{.env = testing::fake_env(
                    {{"HOME", s.dir.path().string()},
                     {"VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE", nothing.url(launcher::kHealthPath)}}),
                .limits = {.connect_window = 30s, .first_pause = 20ms, .max_pause = 100ms}};
  return wait_for_services([&](const HealthEvent& e) { records.push_back(e); }, slot, o);
}

// Returns "" when the last event is not Unreachable, which makes the callers' checks on the ending
// fail instead of reading the wrong event.
std::string unreachable_reason(const std::vector<HealthEvent>& records) {
  if (records.empty()) return "";
  auto* u = std::get_if<health::Unreachable>(&records.back());
  return u ? u->reason : "";
}

TEST(launch, a_launcher_that_ends_at_once_is_reported_with_its_exit_status) {
  Studio s;
  write_script(s.top(), failing_launcher(s.pid_file()));
  // The script exits right after writing its pid, so whether launch_studio finds it alive is a
  // race. Both outcomes are right, and each branch checks its own message.
  auto launched = s.launch();
  if (!launched) {
    // Gone before it was looked for: launch_studio says so.
    EXPECT_EQ(launched,
              fail("velmar-launcher did not appear in " + s.pid_file().string() +
                   ": it ended with exit status: 1. Check logs at " + s.log().string() + "."));
  } else {
    // Seen alive, then gone: the health wait says so, long before its window ends.
    std::vector<HealthEvent> records;
    ASSERT_EQ(wait_for_launcher(s, records), Result<void>());
    const std::string reason = unreachable_reason(records);
    EXPECT_TRUE(reason.ends_with("s: velmar-launcher ended with exit status: 1")) << reason;
  }
  EXPECT_NE(read_text(s.log()).find("velmar-launcher: cannot start"), std::string::npos);
  // Reaped: no zombie of ours is left for a liveness probe to take for the launcher.
  EXPECT_FALSE(process::alive(s.last_started()));
}

TEST(launch, a_launcher_that_ends_before_its_health_stream_answers_ends_the_wait) {
  Studio s;
  // The gate keeps the launcher alive until launch() has returned, which removes the race of the
  // previous test: the end can only fall into the health wait.
  const fs::path gate = s.dir / "gate";
  write_script(s.top(), failing_launcher(s.pid_file(), gate.string()));
  ASSERT_EQ(s.launch(), Result<void>());
  write_text(gate, "");
  std::vector<HealthEvent> records;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for_launcher(s, records), Result<void>());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);  // not the 30 s window
  // One Connecting and one Unreachable: the refused attempts in between add no records of their
  // own.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<health::Connecting>(records[0]));
  const std::string reason = unreachable_reason(records);
  EXPECT_TRUE(reason.starts_with("launcher unreachable after ")) << reason;
  EXPECT_TRUE(reason.ends_with("s: velmar-launcher ended with exit status: 1")) << reason;
}

TEST(launch, a_launcher_that_ends_without_a_pid_file_fails_at_once_with_its_status) {
  Studio s;
  write_script(s.top(), "echo 'velmar-launcher: bad config'\nexit 3\n");
  // With a limit of 30 s, the message has to come from noticing the exit. Had the wait run out, it
  // would say "after 30s" and give no status.
  EXPECT_EQ(s.launch(30s),
            fail("velmar-launcher did not appear in " + s.pid_file().string() +
                 ": it ended with exit status: 3. Check logs at " + s.log().string() + "."));
}

TEST(launch, an_empty_home_reaches_the_launcher_unchanged) {
  Studio s;
  // Overrides the HOME set by Studio. The script's ${HOME-unset} has no colon, so it prints
  // "unset" only if the variable is missing and prints nothing if it is empty, which keeps the two
  // cases apart.
  ScopedEnv empty_home("HOME", "");
  // The product home comes from the options; the launcher sees the installer's own HOME.
  write_script(s.top(), "printf '%s' \"${HOME-unset}\" > '" + (s.dir / "home_seen").string() +
                            "'\nmkdir -p '" + s.pid_file().parent_path().string() +
                            "'\necho $$ > '" + s.pid_file().string() + "'\nexec sleep 30\n");
  // The script writes home_seen before its pid file, so success here means the value is already on
  // disk.
  ASSERT_EQ(s.launch(), Result<void>());
  EXPECT_EQ(read_text(s.dir / "home_seen"), "");
}

TEST(launch, a_launcher_that_cannot_be_executed_fails_to_spawn) {
  Studio s;
  fs::create_directories(s.top());  // a directory passes the existence test
  EXPECT_EQ(s.launch(), fail("Failed to spawn velmar-launcher: Permission denied (os error 13)"));
  // fs::remove deletes a directory only when it is empty, as this one is; the name is then free
  // for the plain file.
  fs::remove(s.top());
  write_text(s.top(), "#!/bin/sh\n");  // not executable
  EXPECT_EQ(s.launch(), fail("Failed to spawn velmar-launcher: Permission denied (os error 13)"));
  EXPECT_TRUE(s.started.empty());
}

TEST(launch, log_problems_are_reported_and_nothing_is_started) {
  Studio s;
  s.place_sample(s.top());

  // Each obstacle is removed before the next is set up, because the logs folder is dealt with
  // before the log file and an earlier failure would hide the later one.
  write_text(s.product() / "logs", "a file where the logs directory belongs");
  auto r = s.launch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create logs dir: ")) << r.error();
  fs::remove(s.product() / "logs");

  // Creates a directory at the log file's own name, which also puts the logs folder in place, so
  // the failure moves on to opening the file.
  fs::create_directories(s.log());
  EXPECT_EQ(s.launch(), fail("Failed to open launcher-stdout.log: Is a directory (os error 21)"));
  fs::remove(s.log());

  // A link planted at the log's place is not followed.
  write_text(s.dir / "elsewhere", "keep\n");
  fs::create_symlink(s.dir / "elsewhere", s.log());
  EXPECT_EQ(
      s.launch(),
      fail("Failed to open launcher-stdout.log: Too many levels of symbolic links (os error 40)"));
  // Unchanged text shows that the target was neither truncated nor appended to.
  EXPECT_EQ(read_text(s.dir / "elsewhere"), "keep\n");
  EXPECT_TRUE(s.started.empty());
}

// Users who keep logs on another disk link "logs" there: no release puts anything at that
// name, so the link is the user's own and the launcher's log goes where it leads.
TEST(launch, the_users_link_at_the_logs_folder_is_followed) {
  Studio s;
  s.place_sample(s.top());
  ASSERT_TRUE(testing::plant_folder_link(testing::FolderLink::own, s.product() / "logs",
                                         s.dir / "elsewhere"));
  ASSERT_EQ(s.launch(), Result<void>());
  // The link must survive the launch and not be replaced by a real folder.
  EXPECT_TRUE(fs::is_symlink(s.product() / "logs"));
  EXPECT_TRUE(fs::is_regular_file(s.dir / "elsewhere" / "launcher-stdout.log"));
}

// Any other link there is refused naming it, and nothing is started or written through it.
TEST(launch, any_other_link_at_the_logs_folder_is_refused_naming_it) {
  for (const auto kind : testing::kForeignFolderLinks) {
    SCOPED_TRACE(testing::folder_link_name(kind));
    Studio s;
    s.place_sample(s.top());
    // A kind of link that could not be planted on this system is skipped, not counted as a
    // failure.
    if (!testing::plant_folder_link(kind, s.product() / "logs", s.dir / "elsewhere")) continue;
    // Counted beforehand because planting may itself leave entries in the target; only a change in
    // the number would show a write through the link.
    const auto before = std::distance(fs::directory_iterator(s.dir / "elsewhere"), {});
    EXPECT_EQ(s.launch(), fail("Failed to create logs dir: " + (s.product() / "logs").string() +
                               " is a link, not a folder"));
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir / "elsewhere"), {}), before);
    EXPECT_TRUE(s.started.empty());
  }
}

}  // namespace
}  // namespace velmar::commands
