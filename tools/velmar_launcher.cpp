// velmar-launcher, the sample: a stand-in for the product's launcher that keeps every promise
// the installer relies on (pid file, loopback port, health stream, shutdown endpoint) and
// plays scripted start-up scenarios chosen by environment variables. One thread, one poll
// loop; no service is really started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Printed for --help and after an unknown argument. The defaults it quotes repeat those in Config,
// so the two must change together.
constexpr const char* kUsage = R"(usage: velmar-launcher [--no-browser] [--help]

A sample of the Velmar Studio launcher for development and tests. It writes its pid to
~/.velmar/local/pids/launcher.pid (removed when it ends, SIGTERM included), listens on
127.0.0.1 while it runs, serves a health stream of five services and a shutdown endpoint:

  GET  /api/launcher-health/stream   Server-Sent Events, one HealthSnapshot (JSON) each
  POST /api/launcher-shutdown        202, a last snapshot with shutting_down true, then
                                     the port closes and the launcher exits (409 when
                                     already shutting down)

It never opens a browser; --no-browser is accepted for the installer's sake.

Scenarios, chosen by environment variables (durations in seconds, fractions allowed):
  VELMAR_LAUNCHER_SCENARIO           healthy (default): every service becomes healthy,
                                       one after the other, within HEALTHY_AFTER
                                     failed: as healthy, but FAILED_SERVICE fails instead
                                     never-healthy: every service stays "starting"
                                     shutting-down: as healthy, then after SHUTDOWN_AFTER
                                       the launcher shuts itself down
                                     A file "velmar-launcher.scenario" beside the launcher
                                     naming one of these wins over the variable: a release
                                     ships it to be a broken version (the demo release's
                                     --never-healthy)
  VELMAR_LAUNCHER_HEALTHY_AFTER      default 3
  VELMAR_LAUNCHER_FAILED_SERVICE     default webhook-tunnel
  VELMAR_LAUNCHER_SHUTDOWN_AFTER     default 2
  VELMAR_LAUNCHER_PORT_DELAY         slow start: the port opens this long after the pid
                                     file is written; default 0
  VELMAR_LAUNCHER_SNAPSHOT_INTERVAL  between snapshots on each stream; default 1
  VELMAR_LAUNCHER_EXIT_DELAY         from the shutdown answer to the port closing; default 1
  VELMAR_LAUNCHER_PORT               listening port; default 5199, 0 picks a free one
  VELMAR_LAUNCHER_PORT_FILE          when set, the port actually bound is written there
  HOME                               the product home is $HOME/.velmar/local (the user
                                     database's home when HOME is unset or empty)
)";

// The order matters: the constructor of Launcher lets the services settle one after the other in
// this order, spread evenly over healthy_after.
constexpr std::array<const char*, 5> kServices = {"nats-server", "velmar", "link", "webhook-tunnel",
                                                  "playground"};
// Limit for a request head that has not ended yet; on_readable answers 431 once the collected
// bytes exceed it.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Limit for the unsent output of one connection, enforced in queue().
constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

enum class Scenario { healthy, failed, never_healthy, shutting_down };

// The member initialisers are the defaults: read_config passes each one as the fallback when its
// variable is unset.
struct Config {
  Scenario scenario = Scenario::healthy;
  double healthy_after = 3;
  std::string failed_service = "webhook-tunnel";
  double shutdown_after = 2;
  double port_delay = 0;
  double snapshot_interval = 1;
  double exit_delay = 1;
  int port = 5199;
  std::optional<std::string> port_file;
};

// Exit code 1 stands for a failure at run time; callers pass 2 for a bad setting, the same code
// main returns for a bad argument. std::exit does not unwind the stack, so anything that must be
// cleaned up has to be cleaned up before the call.
[[noreturn]] void die(const std::string& message, int code = 1) {
  std::fprintf(stderr, "velmar-launcher: %s\n", message.c_str());
  std::exit(code);
}

// A variable that is set but empty counts as unset, so callers never see an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

double seconds_var(const char* name, double fallback) {
  auto v = env(name);
  if (!v) return fallback;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v->c_str(), &end);
  // The whole text must be one number: "2.5" passes, "2.5s" stops at the "s" and is refused.
  // strtod also accepts "inf" and "nan", hence isfinite. The upper bound of 1e6 seconds is 1e9
  // milliseconds, which still fits the int timeout that poll takes.
  if (errno != 0 || end == v->c_str() || *end != '\0' || !std::isfinite(d) || d < 0 || d > 1e6)
    die(std::string(name) + " must be a number of seconds, not \"" + *v + "\"", 2);
  return d;
}

// The scenario a release ships beside the launcher, if any: the file's first word.
std::optional<std::string> shipped_scenario() {
  char exe[4096];
  // readlink does not add a terminating zero, so the string below is built from the returned
  // length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  std::string path(exe, static_cast<std::size_t>(n));
  // Keeps everything up to and including the last slash: "/opt/x/velmar-launcher" gives
  // "/opt/x/velmar-launcher.scenario".
  path = path.substr(0, path.rfind('/') + 1) + "velmar-launcher.scenario";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char word[64] = {};
  // %63s leaves room for the terminating zero in word and skips leading white space. A file with
  // no word in it counts as no file, so the environment variable decides.
  const int got = std::fscanf(f, "%63s", word);
  std::fclose(f);
  if (got != 1) return std::nullopt;
  return std::string(word);
}

Config read_config() {
  Config c;
  // The shipped file is asked first and the variable only when it yields nothing, so a release can
  // fix its scenario whatever the environment says.
  auto scenario = shipped_scenario();
  if (!scenario) scenario = env("VELMAR_LAUNCHER_SCENARIO");
  if (auto s = scenario) {
    if (*s == "healthy")
      c.scenario = Scenario::healthy;
    else if (*s == "failed")
      c.scenario = Scenario::failed;
    else if (*s == "never-healthy")
      c.scenario = Scenario::never_healthy;
    else if (*s == "shutting-down")
      c.scenario = Scenario::shutting_down;
    else
      die("unknown VELMAR_LAUNCHER_SCENARIO \"" + *s + "\" (see --help)", 2);
  }
  c.healthy_after = seconds_var("VELMAR_LAUNCHER_HEALTHY_AFTER", c.healthy_after);
  if (auto s = env("VELMAR_LAUNCHER_FAILED_SERVICE")) c.failed_service = *s;
  c.shutdown_after = seconds_var("VELMAR_LAUNCHER_SHUTDOWN_AFTER", c.shutdown_after);
  c.port_delay = seconds_var("VELMAR_LAUNCHER_PORT_DELAY", c.port_delay);
  // The floor of 0.01 s keeps an interval of 0 from making the snapshot due on every pass of the
  // loop in run(), which would then never sleep.
  c.snapshot_interval =
      std::max(0.01, seconds_var("VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", c.snapshot_interval));
  c.exit_delay = seconds_var("VELMAR_LAUNCHER_EXIT_DELAY", c.exit_delay);
  if (auto p = env("VELMAR_LAUNCHER_PORT")) {
    char* end = nullptr;
    // Port 0 is accepted and leaves the choice to the system; open_port then asks which port it
    // got. A number too large for long is clamped by strtol and so fails the range check too.
    const long port = std::strtol(p->c_str(), &end, 10);
    if (*end != '\0' || port < 0 || port > 65535)
      die("VELMAR_LAUNCHER_PORT must be a port number, not \"" + *p + "\"", 2);
    c.port = static_cast<int>(port);
  }
  c.port_file = env("VELMAR_LAUNCHER_PORT_FILE");
  return c;
}

fs::path home_dir() {
  if (auto h = env("HOME")) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  die("cannot determine the home directory");
}

// Written next to the target and renamed, so a reader never sees half a file.
bool write_atomically(const fs::path& path, const std::string& text) {
  // The pid in the name keeps two launchers that write the same target from sharing a temporary
  // file. Staying in the target's directory matters because rename cannot cross file systems.
  const fs::path tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    // The inner block closes the stream before the rename, so the file is complete when it gets
    // its final name.
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  // The loop variable must be unsigned: where char is signed, a UTF-8 byte would be negative and
  // be taken for a control character below 0x20.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Service {
  std::string name;
  std::string status = "starting";
  // Start of the current status, from which snapshot() computes since_secs.
  Clock::time_point since;
  // Empty when no change is planned: in the never-healthy scenario, after the change has happened,
  // and once a shutdown has begun. settles_to has a meaning only while this is set.
  std::optional<Clock::time_point> settles_at;  // when it leaves "starting"
  std::string settles_to;
};

// One accepted client. A connection first collects its request head in `in`; after the answer it
// is either streaming, and gets each broadcast, or marked close_after_write, and goes away when
// `out` is empty. The struct does not close fd itself: poll_once and finish do.
struct Connection {
  int fd = -1;
  std::string in, out;
  bool streaming = false;
  bool close_after_write = false;
};

class Launcher {
 public:
  explicit Launcher(Config config) : config_(std::move(config)) {
    start_ = Clock::now();
    const double n = static_cast<double>(kServices.size());
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      Service s{.name = kServices[i], .since = start_};
      // With healthy_after 3 and five services the times are 0.6, 1.2, 1.8, 2.4 and 3.0 seconds
      // after start_, so the last service settles exactly at healthy_after.
      const auto at = start_ + std::chrono::duration_cast<Clock::duration>(
                                   Seconds(config_.healthy_after * static_cast<double>(i + 1) / n));
      switch (config_.scenario) {
        case Scenario::never_healthy:
          break;
        case Scenario::failed:
          s.settles_at = at;
          // In the default setup webhook-tunnel, the fourth service, fails after 2.4 seconds while
          // the others still become healthy. A name that matches no service makes none fail.
          s.settles_to = s.name == config_.failed_service ? "failed" : "healthy";
          break;
        case Scenario::healthy:
        case Scenario::shutting_down:
          s.settles_at = at;
          s.settles_to = "healthy";
          break;
      }
      services_.push_back(std::move(s));
    }
    if (config_.scenario == Scenario::shutting_down)
      self_shutdown_at_ =
          start_ + std::chrono::duration_cast<Clock::duration>(Seconds(config_.shutdown_after));
  }

  // Sets up the pid file, signals and port, then loops: each pass handles whatever is due at
  // `now`, then sleeps in poll_once until the next deadline or socket event. It ends through
  // finish(), either when exit_at_ is reached or when a termination signal arrives.
  int run() {
    const fs::path pids = home_dir() / ".velmar" / "local" / "pids";
    std::error_code ec;
    fs::create_directories(pids, ec);
    if (ec) die("cannot create " + pids.string() + ": " + ec.message());
    // Set before open_port, whose failure path reads it through remove_pid_file.
    pid_file_ = pids / "launcher.pid";

    // Must come before the pid file is written: whoever reads the pid may send SIGTERM at once,
    // and a signal not yet blocked would kill the process and leave the file behind.
    signals_ = block_signals();
    if (config_.port_delay <= 0) open_port();  // a busy port ends us before the pid file
    if (!write_atomically(pid_file_, std::to_string(::getpid()) + "\n"))
      die("cannot write " + pid_file_.string());
    pid_written_ = true;
    // With no port delay the port is already open here but was not announced, as pid_written_ was
    // still false. With a delay, open_port announces it later.
    if (listener_ >= 0) announce_port();
    std::printf("velmar-launcher: pid %d, pid file %s\n", static_cast<int>(::getpid()),
                pid_file_.c_str());
    std::fflush(stdout);
    port_opens_at_ =
        start_ + std::chrono::duration_cast<Clock::duration>(Seconds(config_.port_delay));

    for (;;) {
      const auto now = Clock::now();
      if (listener_ < 0 && !shutting_down_ && now >= port_opens_at_) open_port();
      advance(now);
      if (exit_at_ && now >= *exit_at_) return finish(0);
      if (self_shutdown_at_ && now >= *self_shutdown_at_ && !shutting_down_) begin_shutdown(now);
      // next_snapshot_ starts at the clock's epoch, so the first pass is already due and starts
      // the rhythm. The next time is counted from now, not from the missed deadline, so a late
      // pass does not cause a burst of snapshots.
      if (now >= next_snapshot_) {
        broadcast();
        next_snapshot_ = now + interval();
      }
      if (!poll_once(next_wake(now))) return finish(0);
    }
  }

 private:
  Clock::duration interval() const {
    return std::chrono::duration_cast<Clock::duration>(Seconds(config_.snapshot_interval));
  }

  static int block_signals() {
    sigset_t set;
    sigemptyset(&set);
    // Blocking keeps the default action from ending the process; the signals then wait to be read
    // from the descriptor returned below, and the shutdown runs as ordinary code in the loop.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so the read in poll_once cannot hang.
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }

  // Called from run(), before the pid file is written when there is no delay, or from the loop
  // once port_opens_at_ has passed. Failure ends the process.
  void open_port() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // SO_REUSEADDR lets a restarted launcher bind while connections of the previous one are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(config_.port));
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0) {
      // Copied first, because the file operations in remove_pid_file may overwrite errno.
      const std::string why = std::strerror(errno);
      // After a delayed start our pid file already exists and must go. Without a delay it is not
      // written yet, and the pid check in remove_pid_file leaves the file of a launcher that
      // already holds the port alone.
      remove_pid_file();
      die("cannot listen on 127.0.0.1:" + std::to_string(config_.port) + ": " + why);
    }
    // Reads the address back, since with configured port 0 only the system knows the number.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::printf("velmar-launcher: listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    port_ = port;
    if (pid_written_) announce_port();
  }

  // The port file tells a test that everything is in place, so it comes after the pid file.
  void announce_port() {
    if (config_.port_file) write_atomically(*config_.port_file, std::to_string(port_) + "\n");
  }

  // Services whose time has come change state; a change is announced at once.
  void advance(Clock::time_point now) {
    if (shutting_down_) return;
    bool changed = false;
    for (Service& s : services_) {
      if (s.settles_at && now >= *s.settles_at) {
        s.status = s.settles_to;
        // The planned time, not now, so since_secs does not depend on how late the loop woke up.
        s.since = *s.settles_at;
        // Makes the change happen once and removes the deadline from next_wake.
        s.settles_at.reset();
        changed = true;
      }
    }
    if (changed) broadcast();
  }

  std::string snapshot() const {
    const auto now = Clock::now();
    auto secs = [&](Clock::time_point since) {
      // Cut down to whole seconds: 1.9 seconds after a change still reads 1.
      return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    };
    bool all_healthy = true;
    std::string services;
    for (const Service& s : services_) {
      if (!services.empty()) services += ',';
      services += "{\"name\":" + json_string(s.name) + ",\"status\":" + json_string(s.status) +
                  ",\"since_secs\":" + secs(s.since) + "}";
      all_healthy = all_healthy && s.status == "healthy";
    }
    return "{\"uptime_secs\":" + secs(start_) + ",\"services\":[" + services +
           "],\"all_healthy\":" + (all_healthy && !shutting_down_ ? "true" : "false") +
           ",\"shutting_down\":" + (shutting_down_ ? "true" : "false") + "}";
  }

  void broadcast() {
    const std::string event = "data: " + snapshot() + "\n\n";
    for (Connection& c : connections_)
      if (c.streaming) queue(c, event);
  }

  // Only appends to the buffer; the sending happens in on_writable, called from poll_once or
  // finish.
  void queue(Connection& c, const std::string& bytes) {
    // A reader that does not keep up is dropped rather than buffered without end.
    if (c.out.size() + bytes.size() > kMaxPendingBytes) {
      // The backlog is thrown away, so the connection has nothing left to write and poll_once can
      // close it.
      c.close_after_write = true;
      c.out.clear();
      c.streaming = false;
      return;
    }
    c.out += bytes;
  }

  // Both callers check shutting_down_ first, so exit_at_ is set once and not pushed back. The
  // listener stays open for exit_delay, which is why a second shutdown request can still be
  // answered with 409.
  void begin_shutdown(Clock::time_point now) {
    shutting_down_ = true;
    for (Service& s : services_) {
      s.status = "stopping";
      s.since = now;
      // advance() does nothing during a shutdown, so a deadline left here would stay in the past
      // and next_wake would keep the loop from sleeping.
      s.settles_at.reset();
    }
    broadcast();
    exit_at_ = now + std::chrono::duration_cast<Clock::duration>(Seconds(config_.exit_delay));
    std::printf("velmar-launcher: shutting down\n");
    std::fflush(stdout);
  }

  // method and path point into c.in, which must not change during the call; queue() touches only
  // c.out.
  void respond(Connection& c, std::string_view method, std::string_view path) {
    auto plain = [&](const char* status) {
      queue(c, std::string("HTTP/1.1 ") + status +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c.close_after_write = true;
    };
    if (path == "/api/launcher-health/stream") {
      if (method != "GET") return plain("405 Method Not Allowed");
      queue(c,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");
      c.streaming = true;
      // A new client gets the current state at once instead of waiting for the next broadcast.
      queue(c, "data: " + snapshot() + "\n\n");
      return;
    }
    if (path == "/api/launcher-shutdown") {
      if (method != "POST") return plain("405 Method Not Allowed");
      if (shutting_down_) return plain("409 Conflict");
      plain("202 Accepted");
      begin_shutdown(Clock::now());
      return;
    }
    plain("404 Not Found");
  }

  // Reads what a connection sent; answers once its request head is complete.
  bool on_readable(Connection& c) {
    char buf[4096];
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    // After the answer, input is still read but dropped. Reading goes on because that is how the
    // end of a stream's client is noticed, and unread bytes would make poll return at once each
    // time.
    if (n < 0 || c.streaming || c.close_after_write) return true;  // bodies are not read
    c.in.append(buf, static_cast<std::size_t>(n));
    const auto end = c.in.find("\r\n\r\n");
    // The head may arrive in several pieces; each call reads at most 4096 bytes and the search
    // runs over all that was collected.
    if (end == std::string::npos) {
      if (c.in.size() > kMaxRequestBytes) {
        queue(c,
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
        c.close_after_write = true;
      }
      return true;
    }
    std::string_view line = std::string_view(c.in).substr(0, c.in.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
      queue(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c.close_after_write = true;
      return true;
    }
    // For "GET /api/launcher-health/stream?x=1 HTTP/1.1" the text between the two spaces is taken
    // and cut at the question mark. Without one, find returns npos and the path stays whole.
    std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    respond(c, line.substr(0, sp1), path);
    return true;
  }

  // Sends as much as the socket takes. False means close: a real error, or everything is out and
  // the connection was marked close_after_write. A full socket returns true and the rest waits for
  // POLLOUT.
  bool on_writable(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    return !c.close_after_write;
  }

  // The earliest deadline that can still fire. Each condition mirrors a check in run(): a deadline
  // that run() no longer acts on must be left out, or it would stay in the past and make the loop
  // spin.
  Clock::time_point next_wake(Clock::time_point now) const {
    Clock::time_point t = next_snapshot_;
    for (const Service& s : services_)
      if (s.settles_at) t = std::min(t, *s.settles_at);
    if (exit_at_) t = std::min(t, *exit_at_);
    if (self_shutdown_at_ && !shutting_down_) t = std::min(t, *self_shutdown_at_);
    if (listener_ < 0 && !shutting_down_) t = std::min(t, port_opens_at_);
    return std::max(t, now);
  }

  // Returns false when a termination signal arrived.
  bool poll_once(Clock::time_point until) {
    std::vector<pollfd> fds;
    fds.push_back({signals_, POLLIN, 0});
    // While the port is closed this is -1, which poll skips. The entry is added anyway so that
    // connections start at index 2.
    fds.push_back({listener_, POLLIN, 0});
    // POLLOUT is asked for only when output is waiting; an idle socket is nearly always writable
    // and would end every poll at once.
    for (const Connection& c : connections_)
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
    // spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    // A timeout or an interrupted call; run() goes round again and handles what is due.
    if (n <= 0) return true;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) > 0) return false;
    }
    if (listener_ >= 0 && fds[1].revents != 0) {
      // Takes all waiting clients; the listener is non-blocking, so accept4 fails when the queue
      // is empty and ends the loop.
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        connections_.push_back({.fd = fd});
      }
    }
    std::size_t i = 2;
    // fds was filled in list order, so i moves on by one for each connection, whether it is kept
    // or erased.
    for (auto it = connections_.begin(); it != connections_.end() && i < fds.size(); ++i) {
      // Connections accepted in this round have no entry yet.
      if (it->fd != fds[i].fd) break;
      bool keep = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) keep = on_readable(*it);
      // Does not wait for POLLOUT, so an answer queued by on_readable just above goes out in the
      // same round.
      if (keep && !it->out.empty()) keep = on_writable(*it);
      if (keep && it->out.empty() && it->close_after_write) keep = false;
      if (!keep) {
        ::close(it->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }

  void remove_pid_file() {
    // Only our own: a newer launcher may have written the file meanwhile.
    std::ifstream in(pid_file_);
    long pid = 0;
    if (in >> pid && pid == ::getpid()) {
      std::error_code ec;
      fs::remove(pid_file_, ec);
    }
  }

  int finish(int code) {
    // True when a signal ends the run without begin_shutdown; streaming clients still get a
    // snapshot with shutting_down true. After a regular shutdown that snapshot has already been
    // queued.
    if (!shutting_down_) {
      shutting_down_ = true;
      for (Service& s : services_) s.status = "stopping";
      broadcast();
    }
    for (Connection& c : connections_) {
      // The sockets are non-blocking, so a client that does not read cannot hold up the exit.
      on_writable(c);  // one last try for the final snapshot
      ::close(c.fd);
    }
    connections_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    remove_pid_file();
    std::printf("velmar-launcher: stopped\n");
    std::fflush(stdout);
    return code;
  }

  Config config_;
  Clock::time_point start_;
  std::vector<Service> services_;
  std::list<Connection> connections_;
  fs::path pid_file_;
  bool pid_written_ = false;
  int port_ = 0;
  int signals_ = -1;
  // -1 while the port is closed; run() and next_wake use that to tell whether it still has to be
  // opened.
  int listener_ = -1;
  bool shutting_down_ = false;
  Clock::time_point port_opens_at_;
  Clock::time_point next_snapshot_;
  // Set only in the shutting-down scenario.
  std::optional<Clock::time_point> self_shutdown_at_;
  // Set by begin_shutdown; run() finishes once it has passed.
  std::optional<Clock::time_point> exit_at_;
};

}  // namespace

// Arguments are checked before read_config, so --help works even when an environment variable
// holds a bad value.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg != "--no-browser") {
      std::fprintf(stderr, "velmar-launcher: unknown argument %s\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  Launcher launcher(read_config());
  return launcher.run();
}
