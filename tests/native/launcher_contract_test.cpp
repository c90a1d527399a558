// The launcher's pid file as the installer reads it, what the system tells about a process,
// and whether a process named by the pid file may be this install's launcher.
#include "support/launcher_contract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher_fixtures.hpp"

namespace velmar::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScratchDir;
using testing::write_script;
using testing::write_text;
using SystemClock = std::chrono::system_clock;

TEST(launcher_contract, pid_file_readings) {
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
    bool cut = false;
  };
  const std::string nbsp = "\xC2\xA0", em_space = "\xE2\x80\x83", ideographic = "\xE3\x80\x80";
  const Case cases[] = {
      {"123", 123},
      {"+123\n", 123},
      {"  42 junk\n", 42},
      {"7\t8", 7},
      {"4242" + nbsp, 4242},
      {nbsp + "4242" + em_space + "started=2024-01-01", 4242},
      {ideographic + "4242" + ideographic, 4242},
      {"4242\n" + std::string(200, 'x') + "\n", 4242},  // a metadata line after the pid
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-1", std::nullopt},
      {"-4242", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"12" + std::string("\xC2"), std::nullopt},  // not UTF-8
      {"12\n\xFF", std::nullopt},                  // not UTF-8 after the pid either
      {"", std::nullopt},
      {nbsp, std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
      // The start of a longer file: a character cut off at its end is no fault there.
      {"12 \xE2\x80", 12, true},
      {"12 \xE2\x80", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_launcher_pid(c.text, c.cut), c.pid);
  }
}

TEST(launcher_contract, pid_file_is_read_from_its_start_and_never_through_a_link) {
  ScratchDir dir;
  const fs::path file = dir / "launcher.pid";
  // A long file: only its start is read, and a character cut at the bound does no harm.
  write_text(file, "4242\n" + std::string(kPidFileMaxBytes - 6, 'x') + "\xE2\x80\x83" +
                       std::string(10'000, 'y'));
  auto read = read_pid_file(file);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->cut);
  EXPECT_EQ(read->text.size(), kPidFileMaxBytes);
  EXPECT_EQ(read_launcher_pid(file), 4242);

  fs::create_symlink(file, dir / "link.pid");
  EXPECT_EQ(read_launcher_pid(dir / "link.pid"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "fifo.pid").c_str(), 0600), 0);
  EXPECT_EQ(read_launcher_pid(dir / "fifo.pid"), std::nullopt);  // and does not block
  EXPECT_EQ(read_launcher_pid(dir / "missing.pid"), std::nullopt);
}

// ---- the process query (Linux here; the macOS one answers the same questions) ------------

TEST(launcher_contract, process_query_tells_executable_command_line_and_start) {
  const auto before = SystemClock::now();
  auto child = process::spawn({.program = "/bin/sh", .args = {"-c", "sleep 30", "sh", "word"}});
  ASSERT_TRUE(child);
  std::optional<process::Facts> facts;
  // Once the new program has taken over the process.
  ASSERT_TRUE(eventually([&] {
    facts = process::query(child->pid());
    return facts && facts->args && facts->args->size() == 5;
  }));
  EXPECT_EQ(*facts->args, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30", "sh", "word"}));
  ASSERT_TRUE(facts->executable_id);
  struct stat sh {};
  ASSERT_EQ(::stat("/bin/sh", &sh), 0);
  EXPECT_EQ(facts->executable_id->second, sh.st_ino);
  ASSERT_TRUE(facts->started);
  // Read to the boot time's second and the clock tick: not after now, not much before.
  EXPECT_LE(*facts->started, SystemClock::now());
  EXPECT_GE(*facts->started, before - 2s);

  child->kill(SIGKILL);
  // Ended but not reaped: it runs no more.
  ASSERT_TRUE(eventually([&] {
    const std::string stat = testing::read_text("/proc/" + std::to_string(child->pid()) + "/stat");
    return stat.find(") Z ") != std::string::npos;
  }));
  EXPECT_EQ(process::query(child->pid()), std::nullopt);
  child->wait(std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(process::query(child->pid()), std::nullopt);
}

// ---- whether a process may be the launcher ------------------------------------------------

struct Install {
  ScratchDir dir;
  fs::path top = dir / "velmar-launcher";
  fs::path pid_file = dir / "pids" / "launcher.pid";
  std::vector<fs::path> paths = launcher_paths(dir.path());
};

TEST(launcher_contract, judging_what_is_known_of_a_process) {
  Install in;
  write_script(in.top, "sleep 30\n");  // a script: run by the sh its first line names
  const fs::path binary = in.dir / "Velmar Studio.app" / "Contents" / "MacOS" / "velmar-launcher";
  write_text(binary,
             "\x7f"
             "ELF");
  const fs::path other = in.dir / "elsewhere" / "velmar-launcher";
  write_script(other, "sleep 30\n");
  struct stat st {};
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  const std::pair<dev_t, ino_t> binary_id{st.st_dev, st.st_ino};
  const auto written = SystemClock::now();
  using Args = std::vector<std::string>;
  const std::string top = in.top.string();

  struct Case {
    const char* name;
    std::optional<process::Facts> facts;
    bool launcher;
  };
  const Case cases[] = {
      {"no process", std::nullopt, false},
      {"nothing can be read", process::Facts{}, true},
      {"nothing can be read, started after the file", process::Facts{.started = written + 1h},
       false},
      {"its executable, started before the file",
       process::Facts{.executable = "/x", .executable_id = binary_id, .started = written - 1h},
       true},
      {"its executable, started after the file",
       process::Facts{.executable = "/x", .executable_id = binary_id, .started = written + 1h},
       false},
      {"another executable, command line unknown", process::Facts{.executable = "/usr/bin/less"},
       false},
      {"the launcher's path as the program", process::Facts{.args = Args{top, "--no-browser"}},
       true},
      {"the script of the interpreter it names", process::Facts{.args = Args{"/bin/sh", top}},
       true},
      {"the script after one interpreter option", process::Facts{.args = Args{"sh", "-e", top}},
       true},
      {"a pager given the path", process::Facts{.args = Args{"less", top}}, false},
      {"a pager given an option and the path", process::Facts{.args = Args{"tail", "-f", top}},
       false},
      {"the path further along", process::Facts{.args = Args{"sh", "-c", "x", top}}, false},
      {"a binary launcher's path given to sh", process::Facts{.args = Args{"sh", binary.string()}},
       false},
      {"a launcher of another install", process::Facts{.args = Args{"sh", other.string()}}, false},
      {"an empty command line", process::Facts{.args = Args{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_launcher(c.facts, written, in.paths), c.launcher);
  }

  // "#!/usr/bin/env python3" asks for python3, whatever its path.
  write_text(in.top, "#!/usr/bin/env python3\nimport time\n");
  EXPECT_TRUE(
      judge_launcher(process::Facts{.args = Args{"/usr/bin/python3", top}}, written, in.paths));
  EXPECT_FALSE(judge_launcher(process::Facts{.args = Args{"sh", top}}, written, in.paths));
}

// A launcher run by an interpreter, started from this install's path.
pid_t start_script_launcher(const Install& in) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", in.top.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(launcher_contract, a_process_that_started_after_the_pid_file_did_not_write_it) {
  Install in;
  write_script(in.top, "while :; do sleep 1; done\n");
  write_text(in.pid_file, "1\n");
  // Stale: the file was written an hour before this process started.
  fs::last_write_time(in.pid_file, fs::file_time_type::clock::now() - 1h);
  const pid_t impostor = start_script_launcher(in);
  ASSERT_TRUE(eventually([&] {
    auto facts = process::query(impostor);
    return facts && facts->args && facts->args->front() == "sh";  // the exec has happened
  }));
  EXPECT_FALSE(may_be_launcher(impostor, in.pid_file, in.paths));
  // Written after the start, by it (as far as anyone can tell): it may be the launcher.
  write_text(in.pid_file, std::to_string(impostor) + "\n");
  EXPECT_TRUE(may_be_launcher(impostor, in.pid_file, in.paths));
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  EXPECT_FALSE(may_be_launcher(impostor, in.pid_file, in.paths));
}

TEST(launcher_contract, a_pager_given_the_launchers_path_is_not_the_launcher) {
  Install in;
  write_script(in.top, "exec sleep 30\n");
  auto pager = process::spawn({.program = "tail", .args = {"-f", in.top.string()}});
  ASSERT_TRUE(pager);
  write_text(in.pid_file, std::to_string(pager->pid()) + "\n");
  ASSERT_TRUE(eventually([&] {
    auto facts = process::query(pager->pid());
    return facts && facts->args && facts->args->front() == "tail";
  }));
  EXPECT_FALSE(may_be_launcher(pager->pid(), in.pid_file, in.paths));
}

}  // namespace
}  // namespace velmar::launcher
