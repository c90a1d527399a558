// An installer killed at any moment of an extraction must not cost the user a file: the
// next extraction finds whatever the kill left and ends with every user file intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "archive_fixtures.hpp"
#include "commands/extract.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using commands::ExtractStep;
using testing::TarEntry;
namespace fs = std::filesystem;

// A scratch home with a previous installation in it and a release archive beside it. The path
// members are built from the ones declared above them, so their order must stay. The constructor
// writes five user files and one log; user_files() sees the five, and expect_installed() wants the
// log gone.
struct Home {
  testing::ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path install = home / ".velmar" / "local";
  fs::path backup = home / ".velmar" / "local.bak";
  fs::path archive = scratch / "release.tar.gz";

  Home() {
    // CRLF and LF endings and a trailing space stand side by side, so a run that rewrites or
    // normalises .env changes the snapshot.
    write(".env", "# my keys\r\nOPENAI_API_KEY=sk-mine\r\nCUSTOM = kept \n", 0600);
    write(".installed", R"({"version":"1.0.0","installed_at":"2024-01-01T00:00:00Z"})", 0644);
    write("velmar.yml", "models: {labels: x}\nversion: '1.0'\n", 0644);
    // Unparsable YAML here and an empty file below: the backups must come through without being
    // readable as configuration.
    write("velmar.yml.bak.1700000000", "broken: [", 0644);
    write("velmar.yml.bak.1700000005", "", 0600);
    write("logs/launcher-stdout.log", "old log\n", 0644);
    std::vector<TarEntry> release;
    // Fifty files to a folder put f299 in lib/m5, which expect_installed() looks for. With the
    // launcher the archive has 301 entries, the number the kill after the last entry counts to.
    for (int i = 0; i < 300; ++i)
      release.push_back({"lib/m" + std::to_string(i / 50) + "/f" + std::to_string(i), "data"});
    release.push_back({"velmar-launcher", "#!/bin/sh\n", TarEntry::file, 0755});
    testing::write_tar(archive, release);
  }
  void write(const std::string& rel, const std::string& bytes, unsigned mode) {
    testing::write_bytes(install / rel, bytes);
    fs::permissions(install / rel, static_cast<fs::perms>(mode));
  }
  std::map<std::string, std::string> user_files() const {
    auto all = testing::snapshot(install);
    std::erase_if(all, [](const auto& kv) {
      return kv.first != ".env" && kv.first != ".installed" && !kv.first.starts_with("velmar.yml");
    });
    return all;
  }
  commands::ExtractOptions options() const {
    commands::ExtractOptions o;
    o.env = testing::fake_env({{"HOME", home.string()}});
    o.terminate = [](pid_t) {};
    return o;
  }
  Result<void> extract(const commands::ExtractOptions& o) const {
    return commands::extract_archive(archive.string(), install.string(), nullptr, o);
  }
  // The release ships no logs folder, so finding one would mean the new tree was laid over the old
  // instead of replacing it.
  void expect_installed(const std::map<std::string, std::string>& user) const {
    EXPECT_EQ(user_files(), user);
    EXPECT_TRUE(fs::exists(install / "lib/m5/f299"));
    EXPECT_TRUE(fs::exists(install / "velmar-launcher"));
    EXPECT_FALSE(fs::exists(install / "logs"));
    EXPECT_FALSE(fs::exists(backup));
  }
};

struct Kill {
  ExtractStep step;
  int nth;  // at the nth time the extraction reaches that step
};

// Runs one extraction in a child process that SIGKILLs itself at the given step.
void run_killed(const Home& h, Kill kill) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto o = h.options();
    int seen = 0;
    // The count goes up only when the step matches. SIGKILL cannot be caught, so no destructor or
    // handler tidies up: the disk stays as it was at that step.
    o.on_step = [&](ExtractStep s) {
      if (s == kill.step && ++seen == kill.nth) ::raise(SIGKILL);
    };
    (void)h.extract(o);
    ::_exit(3);  // the step was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that went through without reaching the step exits with 3 and fails here, so a case
  // cannot pass unkilled.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step not reached";
}

TEST(extract_crash, user_files_survive_a_kill_at_any_step) {
  struct Case {
    const char* name;
    std::vector<Kill> kills;  // successive runs, each killed; then one that completes
  };
  const Case cases[] = {
      {"before the move", {{ExtractStep::before_move, 1}}},
      {"right after the move", {{ExtractStep::moved_aside, 1}}},
      {"at the first entry", {{ExtractStep::entry_done, 1}}},
      {"midway through extraction", {{ExtractStep::entry_done, 150}}},
      {"after the last entry", {{ExtractStep::entry_done, 301}}},
      {"once the new tree is whole", {{ExtractStep::marker_written, 1}}},
      {"during carry-over, first file", {{ExtractStep::carried_over, 1}}},
      {"during carry-over, fourth file", {{ExtractStep::carried_over, 4}}},
      {"before the backup is removed", {{ExtractStep::before_backup_removal, 1}}},
      {"during carry-over, then while the next run finishes it",
       {{ExtractStep::carried_over, 1}, {ExtractStep::salvaged_user_file, 1}}},
      {"killed three times in a row",
       {{ExtractStep::entry_done, 10},
        {ExtractStep::carried_over, 2},
        {ExtractStep::salvaged_user_file, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const auto user = h.user_files();
    // Without this count an empty snapshot before and after would compare equal.
    ASSERT_EQ(user.size(), 5u);
    for (const Kill& k : c.kills) {
      // A failed ASSERT leaves run_killed() alone, not this test, so the check below has to stop
      // it.
      run_killed(h, k);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(h.extract(h.options()), Result<void>{});
    h.expect_installed(user);
  }
}

// The real installer binary, killed from outside as soon as extraction has begun.
TEST(extract_crash, installer_process_killed_mid_extraction_loses_nothing) {
  Home h;
  const auto user = h.user_files();
  std::vector<TarEntry> big;
  for (int i = 0; i < 3000; ++i)
    big.push_back({"lib/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                   std::string(2000, static_cast<char>('a' + i % 26))});
  testing::write_tar(h.archive, big, testing::Compression::gzip);
  const std::string args = json::dump(Json{{"src", h.archive.string()},
                                           {"dest", h.install.string()},
                                           {"onProgress", {{"__channel", 1}}}});
  auto invoke = [&](bool kill_at_first_record) {
    // ASSERT macros return void and cannot be used in a lambda that returns a value.
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // The child points HOME at the scratch home and its stdout at the pipe. If the program cannot
    // be started, the child ends with 127 and the checks that follow fail.
    if (pid == 0) {
      ::setenv("HOME", h.home.c_str(), 1);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(VELMAR_INSTALLER_BIN, VELMAR_INSTALLER_BIN, "--invoke", "extract_archive",
              args.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::vector<Json> lines;
    FILE* f = ::fdopen(out[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    // getline() grows one buffer and reuses it, freed once after the loop. End of file comes when
    // the last write end is closed, which is why the parent gave up its own copy above.
    while (::getline(&line, &cap, f) > 0) {
      lines.push_back(Json::parse(line));
      if (kill_at_first_record) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    std::free(line);
    std::fclose(f);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::pair{status, lines};
  };

  auto [killed_status, first] = invoke(true);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["record"], Json({{"type", "progress"}, {"entries_done", 1}}));
  ASSERT_TRUE(WIFSIGNALED(killed_status));
  EXPECT_TRUE(fs::exists(h.backup));  // it really was interrupted midway

  auto [status, lines] = invoke(false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GE(lines.size(), 4u);
  const auto n = lines.size();
  EXPECT_EQ(lines[n - 4]["record"], Json({{"type", "progress"}, {"entries_done", 3000}}));
  EXPECT_EQ(lines[n - 3]["record"], Json({{"type", "done"}}));
  // The channel's end message carries the number of records before it: with n = 5 lines, three
  // records come first and end is 3.
  EXPECT_EQ(lines[n - 2], Json({{"channel", 1}, {"end", n - 2}}));
  EXPECT_EQ(lines[n - 1], Json({{"reply", 1}, {"ok", nullptr}}));
  EXPECT_EQ(h.user_files(), user);
  EXPECT_FALSE(fs::exists(h.backup));
  // File 2999 is in folder 2999 / 100 = 29 and repeats letter number 2999 % 26 = 9, a 'j'.
  EXPECT_EQ(testing::read_bytes(h.install / "lib/d29/f2999"), std::string(2000, 'a' + 2999 % 26));
}

}  // namespace
}  // namespace velmar
