/*
 * These tests start real programs through `spawn` and `run` and check what comes back: lines of
 * output, files written, exit codes, signals and process ids. Most build a `Spec`, often with the
 * `sh` helper, and let a `Collected` object gather the lines that the library hands to its
 * callback. Where a test needs to act between start and finish, it uses `spawn` and drives
 * reading, waiting and killing itself. Time limits are generous where success is expected and
 * short where expiry is the point, so a slow machine does not change the outcome. Environment
 * changes, the umask and leftover processes are shared by the whole test process, so the tests
 * undo them.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "test_env.hpp"

namespace velmar::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ScratchDir;

struct Collected {
  std::vector<std::string> out, err;
  // The callback holds a pointer to this object, so the object must stay in place until the run
  // that uses the callback has ended.
  OnLine sink() {
    return [this](Stream s, std::string_view line) {
      (s == Stream::out ? out : err).emplace_back(line);
    };
  }
};

// Runs `script` with sh (the script is ours, fixed text; values reach it only as arguments).
Spec sh(std::string script, std::vector<std::string> args = {}) {
  // With `sh -c`, the word after the script becomes `$0`. The extra "sh" fills that place, so the
  // first entry of `args` arrives as `$1`.
  Spec spec{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.out = Output::lines();
  spec.err = Output::lines();
  return spec;
}

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // the same to callers.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether `pid` still runs (a zombie waiting for someone else's reaping does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the search runs from the end. In "123 (sleep) S 1" the last ")" is at index 10 and the
  // state letter at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // Polling is needed because `waitpid` works only on one's own children, and this is also used
  // for a grandchild.
  while (running(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(process, arguments_reach_the_program_verbatim_and_nothing_is_run_by_a_shell) {
  ScratchDir dir;
  const std::string marker = (dir / "pwned").string();
  const std::vector<std::string> words = {
      "two words", "$(touch " + marker + ")", "`id`", "'\"", "semi;colon", ""};
  // The program receives a backslash and an n and turns them into a line feed itself. printf
  // repeats its format for each remaining argument, so every word comes back as a line of its own,
  // the empty last one included.
  Spec spec{.program = "printf", .args = {"%s\\n"}};
  spec.args.insert(spec.args.end(), words.begin(), words.end());
  spec.out = Output::lines();
  Collected got;
  auto ran = run(spec, got.sink(), 5s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->how, Waited::done);
  EXPECT_EQ(ran->exit.code, 0);
  EXPECT_EQ(got.out, words);
  // The marker would appear only if something had expanded the `$(touch ...)` word.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(process, environment_additions_and_home_only_where_absent) {
  ScopedEnv keep("VELMAR_PROCESS_TEST", "parent");
  struct Case {
    std::optional<std::string> home;
    std::string expected_home;
  };
  // An empty HOME counts as absent here because `keep_empty_home` is left at its default; a later
  // test covers the other setting.
  for (const Case& c :
       {Case{"/parent/home", "/parent/home"}, Case{std::nullopt, "/filled"}, Case{"", "/filled"}}) {
    ScopedEnv home("HOME", c.home);
    Spec spec = sh("printf '%s|%s|%s\\n' \"$HOME\" \"$VELMAR_PROCESS_TEST\" \"$EXTRA\"");
    // The first name is already set in the parent, so this shows that an addition replaces an
    // inherited value. The second holds "=" and a space, which must arrive unchanged.
    spec.env = {{"VELMAR_PROCESS_TEST", "child"}, {"EXTRA", "a=b c"}};
    spec.home_if_absent = "/filled";
    Collected got;
    auto ran = run(spec, got.sink(), 5s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(got.out, std::vector<std::string>{c.expected_home + "|child|a=b c"});
  }
}

TEST(process, standard_input_is_null_or_a_pipe) {
  Collected null_in;
  Spec cat{.program = "cat", .out = Output::lines()};
  auto ran = run(cat, null_in.sink(), 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->how, Waited::done);  // end of file at once, no hang
  EXPECT_TRUE(null_in.out.empty());

  cat.in = Input::pipe;
  auto child = spawn(cat);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin("first\nsecond"));
  // cat ends only at end of file. Without this close it would wait for more input, and the read
  // below would run into its limit.
  child->close_stdin();
  Collected piped;
  EXPECT_EQ(child->read_lines(piped.sink(), Clock::now() + 5s), Waited::done);
  EXPECT_EQ(child->wait(Clock::now() + 5s), Waited::done);
  EXPECT_EQ(piped.out, (std::vector<std::string>{"first", "second"}));
}

TEST(process, writing_to_a_child_that_closed_its_input_fails_without_a_signal) {
  auto child = spawn({.program = "true", .in = Input::pipe});
  ASSERT_TRUE(child);
  // Waiting first makes sure the reading end is gone before the write, so the failure does not
  // depend on timing.
  ASSERT_EQ(child->wait(Clock::now() + 5s), Waited::done);
  EXPECT_FALSE(child->write_stdin(std::string(1 << 20, 'x')));  // EPIPE, and we are still here
}

TEST(process, lines_are_split_on_line_feeds_with_carriage_returns_and_long_lines_bounded) {
  Collected got;
  // The unfinished "three" adds 5 bytes to the kMaxLineBytes + 10 written here. The first piece
  // takes kMaxLineBytes of them, which leaves 5 + 10 = 15 for the second.
  const std::string long_line(kMaxLineBytes + 10, 'a');
  auto ran = run(sh("printf 'one\\r\\ntwo\\n\\nthree'; printf 'oops\\n' >&2; printf '%s\\n' \"$1\"",
                    {long_line}),
                 got.sink(), 5s);
  ASSERT_TRUE(ran);
  ASSERT_EQ(got.out.size(), 5u);
  EXPECT_EQ(got.out[0], "one");
  EXPECT_EQ(got.out[1], "two");
  EXPECT_EQ(got.out[2], "");
  // The unfinished "three" joins the next write; the long line arrives in bounded pieces.
  EXPECT_EQ(got.out[3].size(), kMaxLineBytes);
  EXPECT_EQ(got.out[3].substr(0, 6), "threea");
  EXPECT_EQ(got.out[4], std::string(15, 'a'));
  EXPECT_EQ(got.err, std::vector<std::string>{"oops"});
}

TEST(process, unfinished_last_line_is_handed_over_at_the_end) {
  Collected got;
  // The carriage return is dropped even though no line feed follows it.
  auto ran = run(sh("printf 'no end\\r'"), got.sink(), 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(got.out, std::vector<std::string>{"no end"});
}

TEST(process, output_appends_to_a_file_and_both_streams_can_share_it) {
  ScratchDir dir;
  const fs::path log = dir / "out.log";
  std::ofstream(log) << "earlier\n";
  Spec spec = sh("echo to-out; echo to-err >&2");
  spec.out = Output::append(log);
  spec.err = Output::append(log);
  auto ran = run(spec, nullptr, 5s);
  ASSERT_TRUE(ran) << ran.error();
  // The first line surviving shows that the file was not truncated. The other two keep their order
  // because the shell runs the commands one after the other and both streams write at the end of
  // the file.
  EXPECT_EQ(slurp(log), "earlier\nto-out\nto-err\n");

  const fs::path fresh = dir / "fresh.log";
  // A fixed umask makes the result predictable: 0666 without the bits of 022 is 0644. The umask
  // belongs to the whole process, so the old one is put back before any assertion can leave the
  // test.
  const mode_t old = ::umask(022);
  spec.out = Output::append(fresh, 0666);
  spec.err = Output::null();
  ran = run(spec, nullptr, 5s);
  ::umask(old);
  ASSERT_TRUE(ran);
  EXPECT_EQ(slurp(fresh), "to-out\n");
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
}

TEST(process, append_refuses_a_link_and_anything_but_a_regular_file) {
  ScratchDir dir;
  const fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "fifo.log"}) {
    Spec spec = sh("echo x");
    spec.out = Output::append(dir / name);
    auto child = spawn(spec);  // must not block on the FIFO
    EXPECT_FALSE(child) << name;
  }
  // Unchanged content shows that the link was not followed.
  EXPECT_EQ(slurp(target), "keep\n");
}

TEST(process, exit_code_and_signal_are_values) {
  auto code = run(sh("exit 7"), nullptr, 5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit.code, 7);
  EXPECT_FALSE(code->exit.signal);
  EXPECT_FALSE(code->exit.success());

  // `$$` is the shell's own process id, so the shell itself dies from the signal and has no exit
  // code to report.
  auto signalled = run(sh("kill -TERM $$"), nullptr, 5s);
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->exit.code);
  EXPECT_EQ(signalled->exit.signal, SIGTERM);
}

TEST(process, a_program_that_cannot_run_is_an_error_with_the_system_text) {
  ScratchDir dir;
  const fs::path plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string error;
  };
  // A path and a bare name that do not exist give the same error, while a folder and a file
  // without the execute bit give the other. The failure comes from `spawn` itself, so a caller
  // need not tell it apart from an exit code of the program.
  for (const Case& c : {Case{(dir / "missing").string(), "No such file or directory (os error 2)"},
                        Case{"velmar-no-such-program", "No such file or directory (os error 2)"},
                        Case{dir.path().string(), "Permission denied (os error 13)"},
                        Case{plain.string(), "Permission denied (os error 13)"}}) {
    auto child = spawn({.program = c.program});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

TEST(process, new_session_and_new_group) {
  auto session = spawn({.program = "sleep", .args = {"30"}, .group = Group::new_session});
  ASSERT_TRUE(session);
  // A session leader also leads a new process group, so its session, group and process ids are
  // equal.
  EXPECT_EQ(::getsid(session->pid()), session->pid());
  EXPECT_EQ(::getpgid(session->pid()), session->pid());

  auto group = spawn({.program = "sleep", .args = {"30"}, .group = Group::new_group});
  ASSERT_TRUE(group);
  EXPECT_EQ(::getpgid(group->pid()), group->pid());
  // A new group stays within the caller's session, unlike the case above.
  EXPECT_EQ(::getsid(group->pid()), ::getsid(0));

  auto same = spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(::getpgid(same->pid()), ::getpgid(0));
}

TEST(process, wait_has_a_limit_and_kill_reaches_the_whole_group) {
  // The background sleep inherits the output pipe and the shell's group. The final `wait` keeps
  // the shell alive, so there are two processes for the group signal to reach.
  Spec spec = sh("sleep 30 & echo $!; wait");
  spec.group = Group::new_group;
  auto child = spawn(spec);
  ASSERT_TRUE(child);
  pid_t grandchild = 0;
  std::stop_source got_it;  // the pipe stays open (the grandchild holds it): stop reading
  child->read_lines(
      [&](Stream, std::string_view line) {
        grandchild = std::stoi(std::string(line));
        got_it.request_stop();
      },
      Clock::now() + 10s, got_it.get_token());
  ASSERT_GT(grandchild, 0);

  const auto before = Clock::now();
  EXPECT_EQ(child->wait(before + 100ms), Waited::expired);
  EXPECT_GE(Clock::now() - before, 100ms);
  // An expired wait leaves the child running, so there is no exit value yet.
  EXPECT_FALSE(child->exit());

  child->kill(SIGTERM);
  EXPECT_EQ(child->wait(Clock::now() + 5s), Waited::done);
  EXPECT_EQ(child->exit()->signal, SIGTERM);
  // The sleep received no signal of its own; it ends because it shares the group with the shell.
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(process, a_stop_request_ends_waits_at_once) {
  std::stop_source stop;
  // Declared after `stop` so that it is destroyed first: the jthread joins on destruction, while
  // the source it refers to still exists.
  std::optional<std::jthread> stopper;  // asks from another thread, as the shutdown does
  // `exec` puts sleep in the shell's place, so the process that was started is the one that must
  // be killed.
  Spec spec = sh("echo started; exec sleep 30");
  spec.group = Group::new_group;
  Collected got;
  const auto before = Clock::now();
  auto ran = run(
      spec,
      [&](Stream s, std::string_view line) {
        got.sink()(s, line);
        if (!stopper) stopper.emplace([&] { stop.request_stop(); });
      },
      30s, stop.get_token());
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->how, Waited::stopped);
  EXPECT_EQ(ran->exit.signal, SIGKILL);
  // Well below the 30 seconds of both the sleep and the limit, so neither of them can have ended
  // the run.
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(got.out, std::vector<std::string>{"started"});
}

TEST(process, run_kills_a_child_that_outlives_its_limit) {
  Spec spec{.program = "sleep", .args = {"30"}, .group = Group::new_group};
  auto ran = run(spec, nullptr, 100ms);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->how, Waited::expired);
  EXPECT_EQ(ran->exit.signal, SIGKILL);
}

TEST(process, a_dropped_child_is_killed_and_reaped_and_a_detached_one_keeps_running) {
  pid_t dropped = 0;
  {
    auto child = spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    dropped = child->pid();
  }
  EXPECT_FALSE(running(dropped));
  // -1 means that there is no such child left to wait for; a zombie would have returned its
  // process id.
  EXPECT_EQ(::waitpid(dropped, nullptr, WNOHANG), -1);  // already reaped

  pid_t detached = 0;
  {
    auto child = spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    detached = child->pid();
    child->detach();
  }
  // A detached process is still a child of this one, so the test has to kill and reap it itself.
  EXPECT_TRUE(running(detached));
  ::kill(detached, SIGKILL);
  ::waitpid(detached, nullptr, 0);
}

TEST(process, only_the_standard_streams_are_passed_on) {
  // A descriptor opened without close-on-exec, as a careless library might.
  fsx::Fd plain(::open("/dev/null", O_RDONLY));
  // F_DUPFD returns the lowest free descriptor from 100 up and leaves close-on-exec off. A leak
  // would therefore show as a number of 100 or more in the listing.
  fsx::Fd leaked(::fcntl(plain.get(), F_DUPFD, 100));
  ASSERT_GE(leaked.get(), 100);
  Collected got;
  auto ran =
      run({.program = "ls", .args = {"/proc/self/fd"}, .out = Output::lines()}, got.sink(), 5s);
  ASSERT_TRUE(ran);
  // ls itself holds one more: the directory it is listing.
  std::sort(got.out.begin(), got.out.end());
  EXPECT_EQ(got.out, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(process, keep_empty_home_passes_an_empty_home_on_and_fills_only_an_unset_one) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  for (const Case& c :
       {Case{std::nullopt, "/filled"}, Case{"", "(empty)"}, Case{"/mine", "/mine"}}) {
    ScopedEnv home("HOME", c.home);
    // `${HOME+set}` is empty only when HOME is unset, which lets the script tell unset from empty.
    Spec spec =
        sh("if [ -z \"${HOME+set}\" ]; then echo unset; elif [ -z \"$HOME\" ]; then "
           "echo '(empty)'; else echo \"$HOME\"; fi");
    spec.home_if_absent = "/filled";
    spec.keep_empty_home = true;
    Collected got;
    ASSERT_TRUE(run(spec, got.sink(), 5s));
    EXPECT_EQ(got.out, std::vector<std::string>{c.expected}) << c.home.value_or("(unset)");
  }
}

TEST(process, describe_names_the_exit_code_or_the_signal) {
  EXPECT_EQ(describe({.code = 0}), "exit status: 0");
  EXPECT_EQ(describe({.code = 2}), "exit status: 2");
  EXPECT_EQ(describe({.signal = SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe({.signal = SIGTERM}), "signal: 15 (SIGTERM)");
  // Real-time signals are described by number alone, without a name in parentheses.
  EXPECT_EQ(describe({.signal = SIGRTMIN + 1}), "signal: " + std::to_string(SIGRTMIN + 1));
}

TEST(process, one_appending_handle_serves_both_streams_in_order) {
  ScratchDir dir;
  const fs::path log = dir / "shared.log";
  auto fd = open_append(log);
  ASSERT_TRUE(fd) << fd.error();
  Spec spec = sh("echo one; echo two >&2; echo three");
  // Both streams get the same descriptor, which stays owned by `fd` and so must remain open until
  // the run is over.
  spec.out = Output::to_fd(fd->get());
  spec.err = Output::to_fd(fd->get());
  ASSERT_TRUE(run(spec, nullptr, 5s));
  EXPECT_EQ(slurp(log), "one\ntwo\nthree\n");

  fs::create_symlink(log, dir / "link.log");
  EXPECT_FALSE(open_append(dir / "link.log"));
}

}  // namespace
}  // namespace velmar::process
