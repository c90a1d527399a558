#pragma once
// In-process HTTP(S) servers on 127.0.0.1 for the network tests, a throw-away CA, and a
// child process for calls that must not hang.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_fixtures.hpp"
#include "test_env.hpp"

namespace velmar::testing {

// A test CA, a server certificate it signed for 127.0.0.1, and a second, unrelated CA. Made
// once for the run and never destroyed (a detached server thread may still read it at exit);
// its folder goes with the run's sandbox (test_env.hpp).
struct TestPki {
  ScratchDir dir;
  std::string ca_pem;
  std::string other_ca_pem;
  fs::path server_cert, server_key;
};

inline const TestPki& test_pki() {
  static const TestPki* pki = [] {
    auto* p = new TestPki;
    const std::string d = p->dir.path().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(p->dir / "server.ext")
        << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string script =
        "cd '" + d + "' && " + "openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Velmar Test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&" +
        "openssl req -x509" + ec +
        " -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&" +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' &&" +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -days 2 -extfile server.ext -out server.pem";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl could not create the test certificates");
    p->ca_pem = slurp(p->dir / "ca.pem");
    p->other_ca_pem = slurp(p->dir / "other.pem");
    p->server_cert = p->dir / "server.pem";
    p->server_key = p->dir / "server.key";
    return p;
  }();
  return *pki;
}

// Runs an httplib server on an ephemeral loopback port until destroyed. Handlers that
// must hang do so through hold(), which the destructor releases so shutdown is prompt.
class Loopback {
 public:
  enum class Tls { off, on };

  explicit Loopback(Tls tls = Tls::off) {
    if (tls == Tls::on) {
      const auto& pki = test_pki();
      server_ =
          std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    // The server's own limits (5 s by default) only end a hang here: a client starved of the
    // processor by other work can take longer than that over its TLS handshake or request.
    server_->set_read_timeout(std::chrono::seconds(30));
    server_->set_write_timeout(std::chrono::seconds(30));
  }

  ~Loopback() {
    released_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return *server_; }

  // Call after the routes are set.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Blocks a handler until the server shuts down or `limit` passes.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!released_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_ = false;
};

// A server that starts each answer's head and never ends it: the status line, then one
// header line every `gap`, until the client goes away. One connection at a time.
class TricklingHead {
 public:
  explicit TricklingHead(std::chrono::milliseconds gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this, gap](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        std::string line = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; !stop.stop_requested(); ++i) {
          if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
          const auto until = std::chrono::steady_clock::now() + gap;
          while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          line = "X-Pad-" + std::to_string(i) + ": x\r\n";
        }
        ::close(c);
      }
    });
  }
  ~TricklingHead() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_ = 0;
  std::jthread thread_;
};

// Two servers whose answers never get past the head, at "/a": one says nothing at all, one
// trickles header lines every 50 ms. A client's stall limit must end both.
class StuckHeads {
 public:
  StuckHeads() {
    silent_.server().Get("/a", [this](const httplib::Request&, httplib::Response& res) {
      silent_.hold();
      res.set_content("late", "text/plain");
    });
    silent_.start();
  }
  std::vector<std::string> urls() const { return {silent_.url("/a"), trickling_.url("/a")}; }
  int trickling_connections() const { return trickling_.connections(); }

 private:
  Loopback silent_;
  TricklingHead trickling_{std::chrono::milliseconds(50)};
};

// httplib answers range requests on its own by slicing the body; tests decide the status
// and body themselves, so handlers drop the parsed ranges first.
inline void take_over_ranges(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
}

// Sends `pieces` one after the other, sleeping `gap` between them; with `declared` the
// response carries that Content-Length (and breaks off if the pieces fall short of it),
// otherwise it is chunked.
inline void serve_pieces(httplib::Response& res, std::vector<std::string> pieces,
                         std::chrono::milliseconds gap,
                         std::optional<size_t> declared = std::nullopt) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto index = std::make_shared<size_t>(0);
  const bool sized = declared.has_value();
  auto next = [shared, index, gap, sized](httplib::DataSink& sink) {
    if (*index >= shared->size()) {
      // Short of a declared length: drop the connection as a broken transfer would.
      if (sized) return false;
      sink.done();
      return true;
    }
    if (*index > 0) std::this_thread::sleep_for(gap);
    const std::string& piece = (*shared)[(*index)++];
    return sink.write(piece.data(), piece.size());
  };
  if (declared) {
    res.set_content_provider(
        *declared, "application/octet-stream",
        [next](size_t, size_t, httplib::DataSink& sink) { return next(sink); });
  } else {
    res.set_chunked_content_provider(
        "application/octet-stream", [next](size_t, httplib::DataSink& sink) { return next(sink); });
  }
}

// Runs `body` and returns the text it produced; a body still running after `limit_secs`
// (a command that hangs on a FIFO, say) ends the test process with a failure instead of
// holding the whole run. A thread, not a forked child: forking while a loopback server's
// threads allocate can leave the sanitizer's allocator locked in the child.
inline std::string within_limit(const std::function<std::string()>& body,
                                unsigned limit_secs = 20) {
  auto task = std::make_shared<std::packaged_task<std::string()>>(body);
  std::future<std::string> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(limit_secs)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: a call under test still ran after %u s\n", limit_secs);
    std::fflush(stderr);
    remove_run_sandbox();
    std::_Exit(1);
  }
  return done.get();
}

}  // namespace velmar::testing
