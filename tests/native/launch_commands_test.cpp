// The launch and supervision commands through --invoke, as the page's host runs them.
#include <gtest/gtest.h>

#include "invoke.hpp"
#include "launcher_fixtures.hpp"
#include "support/launcher_contract.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  EXPECT_TRUE(launcher::may_be_launcher(*pid, install / "pids" / "launcher.pid",
                                        launcher::launcher_paths(install)));
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(install / "pids" / "launcher.pid"); }));
}

}  // namespace
}  // namespace velmar
