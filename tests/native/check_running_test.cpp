// Running-instance detection (port, then pid files) and the shutdown request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "commands/check_running.hpp"
#include "commands/stop_running_launcher.hpp"
#include "launcher_fixtures.hpp"
#include "loopback.hpp"
#include "support/pause.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Loopback;
using testing::RefusingPort;
using testing::SampleLauncher;
using testing::ScratchDir;
using testing::write_text;

// A TCP listener on a free loopback port that accepts and at once closes every connection.
// A loopback port whose listener accepts every connection and never says a word: it hangs
// up at once, or (`keep_open`) holds the connection open for as long as it lives.
class Slammer {
 public:
  explicit Slammer(bool keep_open = false) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 16);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, keep_open] {
      while (!done_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
          fsx::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (keep_open && c.get() >= 0) held_.push_back(std::move(c));
        }
      }
    });
  }
  ~Slammer() {
    done_ = true;
    thread_.join();
  }
  int port = 0;

 private:
  fsx::Fd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::atomic<bool> done_ = false;
  std::vector<fsx::Fd> held_;  // only the thread touches it until it is joined
  std::thread thread_;
};

struct Home {
  ScratchDir dir;
  RefusingPort closed;  // nothing listens where the check probes
  fs::path pids() const { return dir.path() / ".velmar" / "local" / "pids"; }
  CheckRunningOptions options() const {
    return {.env = testing::fake_env({{"HOME", dir.path().string()}}), .port = closed.port};
  }
  Result<bool> check() const { return check_running_processes(options()); }
};

TEST(check_running, strict_pid_reading) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"12", 12},
      {"+12", 12},
      {" \t12\r\n", 12},
      {"\xC2\xA0"
       "12"
       "\xE3\x80\x80",
       12},  // Unicode white space around it
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"++12", std::nullopt},
      {"-12", std::nullopt},
      {"-0", std::nullopt},
      {"12 word", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
      {"0x1f", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strict_pid(text), expected) << text;
}

TEST(check_running, an_open_port_answers_true_without_touching_the_pid_dir) {
  Home home;
  Slammer open_port;
  write_text(home.pids() / "junk.pid", "abc");
  auto o = home.options();
  o.port = open_port.port;
  EXPECT_EQ(check_running_processes(o), true);
  EXPECT_TRUE(fs::exists(home.pids() / "junk.pid"));
}

TEST(check_running, no_home_or_no_pid_dir_is_false) {
  Home home;
  EXPECT_EQ(home.check(), false);
  auto o = home.options();
  o.env = testing::fake_env({});
  EXPECT_EQ(check_running_processes(o), false);
}

TEST(check_running, a_live_launcher_counts_and_every_stale_file_goes) {
  Home home;
  SampleLauncher launcher(home.dir / "launcher-home");
  const std::string pid = std::to_string(launcher.pid());
  // A dead process: started and reaped.
  auto dead = process::spawn({.program = "true"});
  ASSERT_TRUE(dead);
  dead->wait(std::chrono::steady_clock::time_point::max());
  const std::string dead_pid = std::to_string(dead->pid());

  const std::map<std::string, std::string> stale = {
      {"dead.pid", dead_pid},     {"letters.pid", "abc"},      {"empty.pid", ""},
      {"minus.pid", "-12"},       {"word.pid", "12 word"},     {"zero.pid", "0"},
      {"huge.pid", "4294967296"}, {"toobig.pid", "4294967295"}};
  for (const auto& [name, text] : stale) write_text(home.pids() / name, text);
  write_text(home.pids() / "launcher.pid", " +" + pid + "\n");

  EXPECT_EQ(home.check(), true);
  EXPECT_TRUE(fs::exists(home.pids() / "launcher.pid"));
  for (const auto& [name, text] : stale) EXPECT_FALSE(fs::exists(home.pids() / name)) << name;

  // Once only stale files are left, the answer is false.
  write_text(home.pids() / "launcher.pid", dead_pid);
  EXPECT_EQ(home.check(), false);
  EXPECT_FALSE(fs::exists(home.pids() / "launcher.pid"));
}

TEST(check_running, any_live_process_counts_and_its_file_stays) {
  // The services of a launcher that crashed run on, each with its own pid file: what they
  // run must not be replaced under them, whatever their programs are.
  auto service = process::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(service);
  const std::string pid = std::to_string(service->pid());
  for (const char* name : {"nats-server.pid", "launcher.pid"}) {
    SCOPED_TRACE(name);
    Home home;
    write_text(home.pids() / name, pid + "\n");
    EXPECT_EQ(home.check(), true);
    EXPECT_TRUE(fs::exists(home.pids() / name));
  }
}

TEST(check_running, a_launcher_of_ours_that_has_ended_is_not_running) {
  Home home;
  auto child = process::spawn({.program = "true"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  child->detach();  // as launch_studio leaves the launcher
  // Ended, not yet reaped by anyone.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") !=
           std::string::npos;
  }));
  write_text(home.pids() / "launcher.pid", std::to_string(pid));
  EXPECT_EQ(home.check(), false);
  EXPECT_FALSE(fs::exists(home.pids() / "launcher.pid"));
  EXPECT_EQ(process::detached_exit(pid).value_or(process::Exit{}).code, 0);
}

TEST(check_running, only_files_ending_exactly_in_pid_are_read) {
  Home home;
  for (const char* name : {"launcher.PID", "launcher.pid.bak", ".pid", "pid"})
    write_text(home.pids() / name, "abc");
  EXPECT_EQ(home.check(), false);
  for (const char* name : {"launcher.PID", "launcher.pid.bak", ".pid", "pid"})
    EXPECT_TRUE(fs::exists(home.pids() / name)) << name;
}

TEST(check_running, unreadable_pid_files_are_left_alone_and_never_followed) {
  Home home;
  SampleLauncher launcher(home.dir / "launcher-home");
  const std::string pid = std::to_string(launcher.pid());
  write_text(home.dir / "elsewhere", pid);
  fs::create_directories(home.pids());
  fs::create_symlink(home.dir / "elsewhere", home.pids() / "link.pid");
  ASSERT_EQ(::mkfifo((home.pids() / "fifo.pid").c_str(), 0600), 0);
  write_text(home.pids() / "big.pid", std::string(launcher::kPidFileMaxBytes, ' ') + pid);
  write_text(home.pids() / "binary.pid", pid + "\xff");
  fs::create_directory(home.pids() / "dir.pid");

  EXPECT_EQ(home.check(), false);  // a link to a live launcher's pid is not read
  for (const char* name : {"link.pid", "fifo.pid", "big.pid", "binary.pid", "dir.pid"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(home.pids() / name))) << name;
  EXPECT_TRUE(fs::exists(home.dir / "elsewhere"));
}

TEST(check_running, a_pid_dir_that_cannot_be_listed_is_the_one_error) {
  Home home;
  write_text(home.pids(), "not a directory");
  EXPECT_EQ(home.check(), fail("Failed to read pids dir: Not a directory (os error 20)"));
}

// ---- stop_running_launcher -------------------------------------------------------------

StopOptions quick(int port) {
  return {.port = port, .limits = {.probe = 500ms, .request = 5s, .exit_wait = 5s, .pause = 50ms}};
}

// A launcher stand-in that answers the shutdown with `status` and closes its port `after`
// that (never, without it).
struct FakeLauncher {
  Loopback lb;
  std::atomic<int> posts = 0;
  std::thread closer;
  FakeLauncher(int status, std::optional<std::chrono::milliseconds> after) {
    lb.server().Post("/api/launcher-shutdown",
                     [this, status, after](const httplib::Request& req, httplib::Response& res) {
                       EXPECT_TRUE(req.body.empty());
                       res.status = status;
                       if (++posts == 1 && after)
                         closer = std::thread([this, after] {
                           std::this_thread::sleep_for(*after);
                           lb.server().stop();
                         });
                     });
    lb.start();
  }
  ~FakeLauncher() {
    if (closer.joinable()) closer.join();
  }
  int port() const { return std::stoi(lb.url("").substr(17)); }
};

TEST(stop_running_launcher, nothing_listening_is_false_at_once) {
  RefusingPort closed;
  EXPECT_EQ(stop_running_launcher(quick(closed.port)), false);
}

TEST(stop_running_launcher, accepted_request_then_the_port_closes) {
  for (int status : {202, 409}) {
    SCOPED_TRACE(status);
    FakeLauncher launcher(status, 300ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_running_launcher(quick(launcher.port())), true);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_EQ(launcher.posts, 1);
  }
}

TEST(stop_running_launcher, other_statuses_are_errors) {
  for (auto [status, text] : {std::pair{200, "shutdown returned 200 OK"},
                              std::pair{500, "shutdown returned 500 Internal Server Error"}}) {
    FakeLauncher launcher(status, std::nullopt);
    EXPECT_EQ(stop_running_launcher(quick(launcher.port())), fail(text));
  }
}

TEST(stop_running_launcher, a_launcher_that_keeps_listening_is_an_error_after_the_wait) {
  FakeLauncher launcher(202, std::nullopt);
  auto o = quick(launcher.port());
  o.limits.exit_wait = 1s;
  EXPECT_EQ(stop_running_launcher(o),
            fail("launcher did not exit within 1s after shutdown request"));
}

TEST(stop_running_launcher, closing_the_installer_during_the_wait_ends_it_at_once) {
  FakeLauncher launcher(202, std::nullopt);  // accepts, never goes
  std::stop_source closing;
  std::atomic<int> probes = 0;
  auto o = quick(launcher.port());
  o.limits.exit_wait = 30s;
  o.limits.pause = 200ms;
  o.stop = closing.get_token();
  o.probe = [&](const std::string& host, int port, std::chrono::milliseconds limit) {
    ++probes;
    return net::tcp_connects(host, port, limit);
  };
  std::jthread closer([&] {
    std::this_thread::sleep_for(1s);
    closing.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_running_launcher(o), fail("launcher did not exit: the installer is closing"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // About one probe per pause until the stop; never a busy loop.
  EXPECT_LE(probes, 10);
}

TEST(stop_running_launcher, pause_says_whether_it_ran_its_course) {
  std::stop_source s;
  EXPECT_TRUE(pause_for(1ms, s.get_token()));
  EXPECT_TRUE(pause_for(1ms, std::stop_token{}));
  s.request_stop();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(pause_for(10s, s.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// A request that cannot connect, or gets no answer, stops nothing by itself: it counts only
// when the port is free after it.
TEST(stop_running_launcher, refused_request_counts_only_once_the_port_is_free) {
  RefusingPort closed;  // the request is refused: the port closed after the first probe
  for (bool open_again : {false, true}) {
    std::vector<int> probed;
    auto o = quick(closed.port);
    o.limits.exit_wait = 200ms;
    o.probe = [&](const std::string&, int port, std::chrono::milliseconds) {
      probed.push_back(port);
      return probed.size() == 1 || open_again;
    };
    auto r = stop_running_launcher(o);
    if (open_again) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("no answer to the shutdown request (")) << r.error();
    } else {
      EXPECT_EQ(r, true);
      EXPECT_EQ(probed.size(), 2u);
    }
  }
}

TEST(stop_running_launcher, a_program_that_accepts_and_never_answers_is_not_stopped) {
  Slammer mute(/*keep_open=*/true);
  auto o = quick(mute.port);
  o.limits.request = 300ms;
  o.limits.exit_wait = 1s;  // 35 s in production
  auto r = stop_running_launcher(o);
  ASSERT_FALSE(r) << "taken as stopped";
  EXPECT_TRUE(r.error().starts_with("no answer to the shutdown request (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("), and 127.0.0.1:" + std::to_string(mute.port) +
                                  " still accepts connections after 1s"))
      << r.error();

  // One that lets the port go while it is waited for has stopped.
  int probes = 0;
  o.probe = [&](const std::string& host, int port, std::chrono::milliseconds limit) {
    return ++probes < 3 && net::tcp_connects(host, port, limit);
  };
  EXPECT_EQ(stop_running_launcher(o), true);
}

TEST(stop_running_launcher, other_request_failures_are_errors) {
  Slammer rude;  // accepts, then hangs up without a word
  auto r = stop_running_launcher(quick(rude.port));
  ASSERT_FALSE(r);
  // "Empty reply from server", or a reset, depending on when the hang-up lands.
  EXPECT_TRUE(r.error().starts_with("POST shutdown: ") && r.error().size() > 15) << r.error();
}

TEST(stop_running_launcher, stops_the_sample_launcher) {
  ScratchDir home;
  SampleLauncher launcher(home.path(), {{"VELMAR_LAUNCHER_EXIT_DELAY", "0.2"}});
  EXPECT_EQ(stop_running_launcher(quick(launcher.port())), true);
  EXPECT_EQ(launcher.child().wait(std::chrono::steady_clock::now() + 5s), process::Waited::done);
  EXPECT_EQ(launcher.child().exit()->code, 0);
  EXPECT_FALSE(fs::exists(launcher.pid_file()));
}

}  // namespace
}  // namespace velmar::commands
