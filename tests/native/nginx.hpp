#pragma once
// A real nginx serving a folder on a free loopback port, with its own configuration, logs and
// temporary files in a scratch folder; stopped when the test ends. Its access log records
// each request's URI, status and body bytes, so a test can count what the server sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "file_fixtures.hpp"
#include "test_env.hpp"

extern char** environ;

namespace velmar::testing {

class Nginx {
 public:
  // `extra` goes into the server block, e.g. "max_ranges 0;" for a server without ranges.
  explicit Nginx(const fs::path& root, const std::string& extra = "") {
    port_ = free_port();
    const fs::path d = dir_.path();
    fs::create_directories(d / "logs");
    std::ofstream(d / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (d / "nginx.pid").string() << ";\n"
        << "error_log " << (d / "logs/error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  log_format counted '$uri $status $body_bytes_sent';\n"
        << "  access_log " << log().string() << " counted;\n"
        << "  client_body_temp_path " << (d / "body").string() << ";\n"
        << "  proxy_temp_path " << (d / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (d / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (d / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (d / "scgi").string() << ";\n"
        << "  default_type application/octet-stream;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    root " << root.string() << ";\n    " << extra << "\n  }\n}\n";
    const std::string conf = (d / "nginx.conf").string();
    const std::string prefix = d.string() + "/";
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("nginx could not be started (Debian package nginx)");
    for (int i = 0; i < 200; ++i) {
      if (accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nginx did not start listening: " + slurp(d / "logs/error.log"));
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  fs::path log() const { return dir_.path() / "logs/access.log"; }

  // Body bytes sent for URIs ending in `suffix`, over every request so far.
  std::uint64_t bytes_sent(const std::string& suffix) const {
    std::ifstream in(log());
    std::string uri, status;
    std::uint64_t bytes = 0, total = 0;
    while (in >> uri >> status >> bytes)
      if (uri.ends_with(suffix)) total += bytes;
    return total;
  }
  // Requests for URIs ending in `suffix` answered with `status`.
  int requests(const std::string& suffix, const std::string& status) const {
    std::ifstream in(log());
    std::string uri, st;
    std::uint64_t bytes = 0;
    int n = 0;
    while (in >> uri >> st >> bytes)
      if (uri.ends_with(suffix) && st == status) ++n;
    return n;
  }

 private:
  static int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmar::testing
