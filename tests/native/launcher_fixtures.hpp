#pragma once
// Fixtures for the launch and supervision tests: the sample launcher run in a scratch home
// on a port of its own, loopback ports that refuse connections, and waiting on conditions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "test_env.hpp"

namespace velmar::testing {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds for up to `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline void write_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms(0755));
}

// A loopback port that refuses connections for as long as this lives: bound, never
// listening, so no other test can take it meanwhile.
struct RefusingPort {
  fsx::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  RefusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// Whether `pid` is alive and not a zombie.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Ends a process this test started (and so must reap).
inline void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The sample launcher, run with `home` as HOME on a free port (see its --help).
class SampleLauncher {
 public:
  // `program`: a copy of the sample launcher placed where an install keeps it.
  explicit SampleLauncher(const fs::path& home,
                          std::vector<std::pair<std::string, std::string>> env = {},
                          bool wait_for_port = true,
                          const fs::path& program = VELMAR_SAMPLE_LAUNCHER)
      : home_(home) {
    process::Spec spec{.program = program.string(), .args = {"--no-browser"}};
    spec.env = {{"HOME", home.string()},
                {"VELMAR_LAUNCHER_PORT", "0"},
                {"VELMAR_LAUNCHER_PORT_FILE", (home / "launcher.port").string()}};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.out = process::Output::append(home / "launcher.log");
    spec.err = process::Output::append(home / "launcher.log");
    spec.group = process::Group::new_session;
    fs::create_directories(home);
    auto child = process::spawn(spec);
    if (child) child_ = std::move(*child);
    if (wait_for_port) port();
  }
  ~SampleLauncher() { stop(); }

  // Waits for the port to open.
  int port() {
    if (port_ == 0)
      eventually([&] {
        const std::string text = read_text(home_ / "launcher.port");
        if (!text.empty() && text.back() == '\n') port_ = std::stoi(text);
        return port_ != 0 || !process_running(child_.pid());
      });
    return port_;
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  fs::path pid_file() const { return home_ / ".velmar" / "local" / "pids" / "launcher.pid"; }
  fs::path log() const { return home_ / "launcher.log"; }
  process::Child& child() { return child_; }
  pid_t pid() const { return child_.pid(); }

  void stop() {
    if (child_.pid() <= 0 || child_.exit()) return;
    child_.kill(SIGTERM);
    if (child_.wait(std::chrono::steady_clock::now() + 5s) != process::Waited::done) {
      child_.kill(SIGKILL);
      child_.wait(std::chrono::steady_clock::time_point::max());
    }
  }

 private:
  fs::path home_;
  process::Child child_;
  int port_ = 0;
};

}  // namespace velmar::testing
