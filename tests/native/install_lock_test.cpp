/*
 * Exercises the installer's lock file at three levels: direct attempts on a path, the claim that
 * require() keeps for the whole process, and complete commands run in a child through --invoke. An
 * attempt ends in an error, a Lock, or a Busy with an optional pid, so the tests look at the outer
 * result before the alternative inside it. A Lock lets go when it is destroyed or overwritten,
 * which makes the lifetime of a result variable part of each scenario. The claim outlives a single
 * test, so tests that call require() drop it first.
 */
#include "support/install_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "invoke.hpp"
#include "support/process.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using namespace std::chrono_literals;

// Gives nullopt both for an error and for a lock that was taken, so an empty answer alone doesn't
// say which happened. The Busy is copied out, which lets callers pass a temporary result.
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
  // Nothing made .velmar beforehand, so try_lock created it, and with mode 0700. The mask drops
  // the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Two locks of one process exclude each other as two processes do.
  auto second = install_lock::try_lock(path);
  auto busy = busy_of(second);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->pid, getpid());
  EXPECT_EQ(install_lock::busy_text(*busy),
            "Another installer is working (pid " + std::to_string(getpid()) + ")");

  *first = install_lock::Lock();  // let go
  // The variant in first still holds the Lock alternative, but an empty one; assigning over the
  // old Lock is what released it.
  auto third = install_lock::try_lock(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<install_lock::Lock>(*third));
}

TEST(install_lock, a_holder_killed_outright_never_blocks_the_next_run) {
  ScratchDir dir;
  const auto path = dir / ".velmar/installer.lock";
  // The folder has to exist before flock runs, since flock can create a missing file but not its
  // parent.
  ASSERT_TRUE(install_lock::try_lock(path));  // makes the file, lets go at once
  // flock(1) holds the lock as any process would, and writes no pid.
  auto child = process::spawn({.program = "flock",
                               .args = {path.string(), "sleep", "30"},
                               .group = process::Group::new_group});
  ASSERT_TRUE(child) << child.error();
  std::optional<install_lock::Busy> busy;
  // Allows about 4 s (200 tries, 20 ms apart) for the child to start. A probe that wins the lock
  // drops it with the temporary result, and flock waits by default, so an early probe delays the
  // child without making it fail.
  for (int i = 0; i < 200 && !busy; ++i) {
    busy = busy_of(install_lock::try_lock(path));
    if (!busy) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(busy) << "flock never took the lock";
  // This process held the lock moments ago, so an empty pid also shows that a former holder's
  // number isn't reported as the present one's.
  EXPECT_EQ(busy->pid, std::nullopt);
  EXPECT_EQ(install_lock::busy_text(*busy), "Another installer is working");

  child->kill(SIGKILL);  // flock and the sleep it started, which shares its lock
  child->wait(process::Clock::now() + 10s);
  // The kernel lets go once the last of the two has died.
  std::optional<install_lock::Lock> after;
  // 500 tries at 10 ms give about 5 s. Even with the 4 s and 10 s limits above, that stays below
  // the 30 s sleep, so success can't come from the sleep simply running out.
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
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // lock attempt.
  std::ofstream(target) << "mine";
  fs::create_symlink(target, dir / ".velmar/installer.lock");
  auto linked = install_lock::try_lock(dir / ".velmar/installer.lock");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Could not take the installer lock: ")) << linked.error();
  std::ifstream in(target);
  // Following the link to record a pid would have changed this text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");

  fs::create_directories(dir / "other/installer.lock");
  EXPECT_FALSE(install_lock::try_lock(dir / "other/installer.lock"));
}

TEST(install_lock, a_file_with_another_name_at_the_lock_name_is_refused_and_left_whole) {
  ScratchDir dir;
  fs::create_directories(dir / ".velmar");
  const auto precious = dir / "precious";
  std::ofstream(precious) << "mine";
  // A hard link looks like a regular file even when links aren't followed; its link count of 2 is
  // what sets it apart.
  fs::create_hard_link(precious, dir / ".velmar/installer.lock");
  auto linked = install_lock::try_lock(dir / ".velmar/installer.lock");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Could not take the installer lock: ")) << linked.error();
  std::ifstream in(precious);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

// What is at the lock's name when a writing command is invoked, and whether it may write.
TEST(install_lock, a_lock_that_cannot_be_taken_refuses_every_writing_command) {
  struct Case {
    const char* name;
    // Receives the lock's path and the scratch folder around the home. An ASSERT inside it leaves
    // only the callback, not the test.
    std::function<void(const fs::path& lock, const fs::path& dir)> plant;
  };
  const Case cases[] = {
      {"a link",
       [](const fs::path& lock, const fs::path& dir) {
         std::ofstream(dir / "precious") << "mine";
         fs::create_symlink(dir / "precious", lock);
       }},
      {"a FIFO",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock); }},
      {"a hard link",
       [](const fs::path& lock, const fs::path& dir) {
         std::ofstream(dir / "precious") << "mine";
         fs::create_hard_link(dir / "precious", lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto home = dir / "home";
    fs::create_directories(home / ".velmar");
    c.plant(home / ".velmar/installer.lock", dir.path());
    // A claim still held would let require() succeed without looking at what was planted.
    install_lock::release_claim();
    auto env = testing::fake_env({{"HOME", home.string()}});
    auto refused = install_lock::require(install_lock::NoHome::refuse, env);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not take the installer lock: "))
        << refused.error();

    // Through --invoke, as a script runs it: nothing is written.
    auto r = testing::invoke_installer("write_installed", R"({"version":"9.9.9"})",
                                       "HOME=" + testing::shell_quote(home.string()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Could not take the installer lock: "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(home / ".velmar/local/.installed"));
    // The FIFO and folder rows plant no such file, so there is no content to compare.
    if (fs::exists(dir / "precious")) {
      std::ifstream in(dir / "precious");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    }
  }
}

TEST(install_lock, going_back_and_removing_what_it_replaced_wait_for_no_other_installer) {
  ScratchDir dir;
  const auto home = dir / "home";
  fs::create_directories(home / ".velmar/local.replaced/lib");
  // Stays in scope through the loop, so the children meet a lock held by this test process and
  // must print its pid, not their own.
  auto other = install_lock::try_lock(home / ".velmar/installer.lock");
  ASSERT_TRUE(other && std::holds_alternative<install_lock::Lock>(*other));
  const std::string env = "HOME=" + testing::shell_quote(home.string());
  for (const char* command : {"remove_replaced_version", "rollback", "settle_installation"}) {
    SCOPED_TRACE(command);
    auto r = testing::invoke_installer(command, "{}", env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Another installer is working (pid " + std::to_string(getpid()) + ")"),
              std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(fs::exists(home / ".velmar/local.replaced/lib")) << "nothing removed";
}

TEST(install_lock, without_a_home_only_commands_that_write_under_it_run_to_their_own_error) {
  // Needed for the last check as well: a claim left by an earlier test would make claimed() true.
  install_lock::release_claim();
  auto none = testing::fake_env({});
  auto refused = install_lock::require(install_lock::NoHome::refuse, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not take the installer lock: Cannot resolve home directory");
  // Same missing home, other policy: require() succeeds without taking a lock, so its success
  // alone doesn't prove that a claim is held.
  EXPECT_TRUE(install_lock::require(install_lock::NoHome::command_fails, none));
  EXPECT_FALSE(install_lock::claimed());
}

TEST(install_lock, waiting_ends_when_the_holder_lets_go_or_when_stopped) {
  ScratchDir dir;
  const auto path = dir / ".velmar/installer.lock";
  auto held = install_lock::try_lock(path);
  ASSERT_TRUE(held);
  std::vector<std::optional<pid_t>> told;
  std::stop_source stop;
  // At a 10 ms poll, 100 ms leaves room for several failed tries, which is what makes the single
  // entry in told meaningful.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped = install_lock::wait_lock(
      path, stop.get_token(), [&](const install_lock::Busy& b) { told.push_back(b.pid); }, 10ms);
  ASSERT_TRUE(stopped);
  // Being stopped is not an error: the result is good and the optional inside it is empty.
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(told, std::vector<std::optional<pid_t>>{getpid()}) << "told once per holder";

  // Writes held from another thread, so the test must not touch it from here on. Being declared
  // later, the thread is joined before held is destroyed.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    *held = install_lock::Lock();
  });
  // A default stop token can never be triggered, so only the release ends this wait; the null
  // callback shows that reporting is optional.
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
  auto refused = install_lock::require(install_lock::NoHome::refuse, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Another installer is working (pid " + std::to_string(getpid()) + ")");
  // A refused attempt must leave no claim behind, or the next require() would pass without the
  // lock.
  EXPECT_FALSE(install_lock::claimed());

  *other = install_lock::Lock();
  EXPECT_TRUE(install_lock::require(install_lock::NoHome::refuse, env));
  EXPECT_TRUE(install_lock::claimed());
  // Two locks in one process exclude each other, so a fresh attempt here would find this process
  // busy; require() has to recognise its own claim.
  EXPECT_TRUE(install_lock::require(install_lock::NoHome::refuse, env))
      << "taking it again while held is a no-op";
  // Dropped by hand because the claim isn't tied to this scope and would carry over into later
  // tests of the same process.
  install_lock::release_claim();
}

}  // namespace
}  // namespace velmar
