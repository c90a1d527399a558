// The launch and supervision commands as the page sees them: registered as the command
// table says, and working through --invoke.
#include <gtest/gtest.h>

#include <map>

#include "bridge/command_table.hpp"
#include "invoke.hpp"
#include "launcher_fixtures.hpp"
#include "support/launcher_contract.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::Arg;
using bridge::Runs;

TEST(launch_commands, registered_as_the_command_table_says) {
  struct Entry {
    Runs runs;
    std::vector<std::pair<std::string_view, Arg>> params;
  };
  // deadlineState is handed over by the host, never passed by the page.
  const std::map<std::string_view, Entry> expected = {
      {"launch_studio", {Runs::inline_, {{"installDir", Arg::string}}}},
      {"wait_for_services", {Runs::background, {{"onEvent", Arg::channel}}}},
      {"extend_wait_deadline", {Runs::background, {}}},
      {"check_running_processes", {Runs::inline_, {}}},
      {"stop_running_launcher", {Runs::background, {}}},
      {"exit_installer", {Runs::inline_, {}}},
  };
  const auto commands = command_table();
  std::map<std::string_view, const bridge::Command*> table;
  for (const bridge::Command& c : commands) table[c.name] = &c;
  for (const auto& [name, entry] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(table.contains(name));
    EXPECT_EQ(table[name]->runs, entry.runs);
    std::vector<std::pair<std::string_view, Arg>> params;
    for (const auto& p : table[name]->params) params.emplace_back(p.key, p.kind);
    EXPECT_EQ(params, entry.params);
  }
}

TEST(launch_commands, invoke_launch_studio_starts_the_launcher_and_reports_it) {
  testing::ScratchDir home;
  const fs::path install = home / ".velmar/local";
  fs::create_directories(install);
  fs::copy_file(VELMAR_SAMPLE_LAUNCHER, install / "velmar-launcher");
  auto r = testing::invoke_installer(
      "launch_studio", Json{{"installDir", install.string()}},
      "HOME=" + testing::shell_quote(home.path().string()) + " VELMAR_LAUNCHER_PORT=0",
      /*with_stderr=*/true);
  const auto pid = launcher::read_launcher_pid(install / "pids" / "launcher.pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("studio-installer: spawned velmar-launcher pid=" + std::to_string(*pid) +
                       " from " + (install / "velmar-launcher").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"reply\":1,\"ok\":null}"), std::string::npos);
  // It outlived the installer; it is not ours to reap, so wait for it to go by itself.
  EXPECT_TRUE(launcher::is_launcher_process(*pid));
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(install / "pids" / "launcher.pid"); }));
}

}  // namespace
}  // namespace velmar
