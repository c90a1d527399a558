#include "support/install_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/process.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using namespace std::chrono_literals;

std::optional<install_lock::Busy> busy_of(
    const Result<std::variant<install_lock::Lock, install_lock::Busy>>& r) {
  if (!r) return std::nullopt;
  if (auto* b = std::get_if<install_lock::Busy>(&*r)) return *b;
  return std::nullopt;
}

TEST(install_lock, lives_beside_the_install_directory_never_in_it) {
  auto path = install_lock::lock_path(testing::fake_env({{"HOME", "/home/ada"}}));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, fs::path("/home/ada/.velmar/installer.lock"));
}

TEST(install_lock, a_second_holder_is_told_the_first_ones_pid_until_it_lets_go) {
  ScratchDir dir;
  const auto path = dir / ".velmar/installer.lock";
  auto first = install_lock::try_lock(path);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<install_lock::Lock>(*first));
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Two locks of one process exclude each other as two processes do.
  auto second = install_lock::try_lock(path);
  auto busy = busy_of(second);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->pid, getpid());
  EXPECT_EQ(install_lock::busy_text(*busy),
            "Another installer is working (pid " + std::to_string(getpid()) + ")");

  *first = install_lock::Lock();  // let go
  auto third = install_lock::try_lock(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<install_lock::Lock>(*third));
}

TEST(install_lock, a_holder_killed_outright_never_blocks_the_next_run) {
  ScratchDir dir;
  const auto path = dir / ".velmar/installer.lock";
  ASSERT_TRUE(install_lock::try_lock(path));  // makes the file, lets go at once
  // flock(1) holds the lock as any process would, and writes no pid.
  auto child = process::spawn({.program = "flock",
                               .args = {path.string(), "sleep", "30"},
                               .group = process::Group::new_group});
  ASSERT_TRUE(child) << child.error();
  std::optional<install_lock::Busy> busy;
  for (int i = 0; i < 200 && !busy; ++i) {
    busy = busy_of(install_lock::try_lock(path));
    if (!busy) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(busy) << "flock never took the lock";
  EXPECT_EQ(busy->pid, std::nullopt);
  EXPECT_EQ(install_lock::busy_text(*busy), "Another installer is working");

  child->kill(SIGKILL);  // flock and the sleep it started, which shares its lock
  child->wait(process::Clock::now() + 10s);
  // The kernel lets go once the last of the two has died.
  std::optional<install_lock::Lock> after;
  for (int i = 0; i < 500 && !after; ++i) {
    auto tried = install_lock::try_lock(path);
    ASSERT_TRUE(tried) << tried.error();
    if (auto* lock = std::get_if<install_lock::Lock>(&*tried))
      after = std::move(*lock);
    else
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(after) << "the lock of a killed holder was never released";
}

TEST(install_lock, a_link_or_a_folder_at_the_lock_name_is_refused_and_left_alone) {
  ScratchDir dir;
  fs::create_directories(dir / ".velmar");
  const auto target = dir / "precious";
  std::ofstream(target) << "mine";
  fs::create_symlink(target, dir / ".velmar/installer.lock");
  auto linked = install_lock::try_lock(dir / ".velmar/installer.lock");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Could not take the installer lock: ")) << linked.error();
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");

  fs::create_directories(dir / "other/installer.lock");
  EXPECT_FALSE(install_lock::try_lock(dir / "other/installer.lock"));
}

TEST(install_lock, waiting_ends_when_the_holder_lets_go_or_when_stopped) {
  ScratchDir dir;
  const auto path = dir / ".velmar/installer.lock";
  auto held = install_lock::try_lock(path);
  ASSERT_TRUE(held);
  std::vector<std::optional<pid_t>> told;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped = install_lock::wait_lock(
      path, stop.get_token(), [&](const install_lock::Busy& b) { told.push_back(b.pid); }, 10ms);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(told, std::vector<std::optional<pid_t>>{getpid()}) << "told once per holder";

  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    *held = install_lock::Lock();
  });
  auto got = install_lock::wait_lock(path, {}, nullptr, 10ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->held());
}

TEST(install_lock, a_writing_command_fails_naming_the_installer_that_holds_the_lock) {
  ScratchDir dir;
  auto env = testing::fake_env({{"HOME", dir.path().string()}});
  auto other = install_lock::try_lock(*install_lock::lock_path(env));
  ASSERT_TRUE(other);
  install_lock::release_claim();
  auto refused = install_lock::require(env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Another installer is working (pid " + std::to_string(getpid()) + ")");
  EXPECT_FALSE(install_lock::claimed());

  *other = install_lock::Lock();
  EXPECT_TRUE(install_lock::require(env));
  EXPECT_TRUE(install_lock::claimed());
  EXPECT_TRUE(install_lock::require(env)) << "taking it again while held is a no-op";
  install_lock::release_claim();
}

}  // namespace
}  // namespace velmar
