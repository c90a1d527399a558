#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

extern char** environ;

namespace velmar::process {

namespace {

using std::chrono::milliseconds;

// Wakes a poll() when a stop is requested.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_.get() >= 0) callback_.emplace(stop, Poke{fd_.get()});
  }
  int fd() const { return fd_.get(); }

 private:
  struct Poke {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  fsx::Fd fd_;  // declared first: the callback must go before the descriptor it writes to
  std::optional<std::stop_callback<Poke>> callback_;
};

// Milliseconds for poll(): rounded up so a wait never ends just short of its deadline.
int poll_timeout(Clock::time_point deadline, milliseconds cap) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds(0), cap).count());
}

constexpr milliseconds kPollCap{1000};

// A descriptor of at least 3, so that placing it on 0, 1 or 2 in the child is a real copy.
Result<fsx::Fd> above_stdio(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(fsx::error_text(errno));
  return fsx::Fd(copy);
}

Result<std::pair<fsx::Fd, fsx::Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(fsx::error_text(errno));
  fsx::Fd r(p[0]), w(p[1]);
  // Both ends above the standard streams (they are only ever below when those are closed).
  if (r.get() <= 2) {
    auto moved = above_stdio(r.get());
    if (!moved) return fail(moved.error());
    r = std::move(*moved);
  }
  if (w.get() <= 2) {
    auto moved = above_stdio(w.get());
    if (!moved) return fail(moved.error());
    w = std::move(*moved);
  }
  return std::pair{std::move(r), std::move(w)};
}

}  // namespace

// Opens a log-like file for appending: never through a link, never anything but a regular
// file (a FIFO would block the opener), created with `mode` less the umask.
Result<fsx::Fd> open_append(const std::filesystem::path& path, unsigned mode) {
  fsx::Fd fd(::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(fsx::error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fsx::error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(fsx::error_text(errno));
  if (fd.get() <= 2) return above_stdio(fd.get());
  return fd;
}

namespace {

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }
  // Remembers the first failure; later calls do nothing.
  void check(int rc) {
    if (rc != 0 && err_ == 0) err_ = rc;
  }
  int error() const { return err_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
  int err_ = 0;
};

class Attributes {
 public:
  Attributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~Attributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Where one standard stream of the child comes from. The descriptors the parent keeps
// (pipe read ends) are returned through `keep`.
Result<void> plan_output(FileActions& fa, const Output& o, int target, std::vector<fsx::Fd>& hold,
                         fsx::Fd& keep) {
  switch (o.kind) {
    case Output::Kind::inherit:
      return {};
    case Output::Kind::null:
      fa.check(::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0));
      return {};
    case Output::Kind::append: {
      auto fd = open_append(o.path, o.mode);
      if (!fd) return fail(fd.error());
      fa.check(::posix_spawn_file_actions_adddup2(fa.get(), fd->get(), target));
      hold.push_back(std::move(*fd));
      return {};
    }
    case Output::Kind::fd: {
      if (o.fd < 0) return fail(fsx::error_text(EBADF));
      auto copy = above_stdio(o.fd);
      if (!copy) return fail(copy.error());
      fa.check(::posix_spawn_file_actions_adddup2(fa.get(), copy->get(), target));
      hold.push_back(std::move(*copy));
      return {};
    }
    case Output::Kind::lines: {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      fa.check(::posix_spawn_file_actions_adddup2(fa.get(), p->second.get(), target));
      hold.push_back(std::move(p->second));
      const int flags = ::fcntl(p->first.get(), F_GETFL);
      ::fcntl(p->first.get(), F_SETFL, flags | O_NONBLOCK);
      keep = std::move(p->first);
      return {};
    }
  }
  return {};
}

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> child_environment(const Spec& spec) {
  std::vector<std::string> out;
  bool has_home = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = name_of(entry);
    if (std::any_of(spec.env.begin(), spec.env.end(),
                    [&](const auto& kv) { return kv.first == name; }))
      continue;
    if (name == "HOME") {
      // "HOME=": absent for the child's purposes, unless the caller keeps it as it is.
      if (entry.size() <= 5 && !spec.keep_empty_home) continue;
      has_home = true;
    }
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) {
    if (name == "HOME") has_home = true;
    out.push_back(name + "=" + value);
  }
  if (!has_home && spec.home_if_absent) out.push_back("HOME=" + *spec.home_if_absent);
  return out;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// The conventional name of a signal, or null for one without (real-time signals).
const char* signal_name(int sig) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
      {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},
      {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},
      {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
      {SIGIO, "SIGIO"},
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
      {SIGSYS, "SIGSYS"},
  };
  for (const auto& [number, name] : kNames)
    if (number == sig) return name;
  return nullptr;
}

// Splits `buf` into lines for `on_line`, keeping an unfinished last line. A line that
// reaches kMaxLineBytes without ending is handed over in pieces.
void hand_over_lines(std::string& buf, Stream stream, const OnLine& on_line) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = buf.find('\n', start);
    const std::size_t len = (nl == std::string::npos ? buf.size() : nl) - start;
    if (len >= kMaxLineBytes + (nl == std::string::npos ? 0 : 1)) {
      on_line(stream, std::string_view(buf).substr(start, kMaxLineBytes));
      start += kMaxLineBytes;
      continue;
    }
    if (nl == std::string::npos) break;
    std::string_view line = std::string_view(buf).substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(stream, line);
    start = nl + 1;
  }
  buf.erase(0, start);
}

}  // namespace

namespace {

// The children that were let go (Child::detach) and have not been seen to end, and the ends
// seen lately. Reaped only by pid, so no other Child's exit status is ever taken from it.
struct Detached {
  static constexpr std::size_t kEndsKept = 32;
  std::mutex mutex;
  std::vector<pid_t> running;
  std::vector<std::pair<pid_t, Exit>> ended;

  static Detached& instance() {
    static Detached d;
    return d;
  }

  void add(pid_t pid) {
    std::lock_guard lock(mutex);
    std::erase_if(ended, [&](const auto& e) { return e.first == pid; });
    running.push_back(pid);
  }

  // Reaps every detached child that has ended, without waiting for those that have not.
  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(running, [&](pid_t pid) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == 0) return false;
      Exit e;  // r < 0: reaped elsewhere; it has ended all the same, status unknown
      if (r == pid && WIFEXITED(status)) e.code = WEXITSTATUS(status);
      if (r == pid && WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      if (ended.size() >= kEndsKept) ended.erase(ended.begin());
      ended.emplace_back(pid, e);
      return true;
    });
  }

  std::optional<Exit> exit_of(pid_t pid) {
    std::lock_guard lock(mutex);
    for (const auto& [p, e] : ended)
      if (p == pid) return e;
    return std::nullopt;
  }
};

}  // namespace

void Child::detach() {
  if (pid_ > 0 && !exit_) Detached::instance().add(pid_);
  pid_ = -1;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  Detached::instance().reap();
  return ::kill(pid, 0) == 0;
}

std::optional<Exit> detached_exit(pid_t pid) {
  Detached::instance().reap();
  return Detached::instance().exit_of(pid);
}

std::string describe(const Exit& exit) {
  if (exit.code) return "exit status: " + std::to_string(*exit.code);
  if (!exit.signal) return "exit status: unknown";
  const char* name = signal_name(*exit.signal);
  return "signal: " + std::to_string(*exit.signal) + (name ? std::string(" (") + name + ")" : "");
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    leads_group_ = o.leads_group_;
    exit_ = std::move(o.exit_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
    out_buf_ = std::move(o.out_buf_);
    err_buf_ = std::move(o.err_buf_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  if (pid_ > 0 && !exit_) {
    kill(SIGKILL);
    reap(/*block=*/true);
  }
  pid_ = -1;
  in_.reset();
  out_.reset();
  err_.reset();
  pidfd_.reset();
}

bool Child::reap(bool block) {
  if (exit_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  Exit e;
  if (r == pid_) {
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  }
  // r < 0 (ECHILD): someone else reaped it; it has ended all the same, status unknown.
  exit_ = e;
  pidfd_.reset();
  return true;
}

void Child::kill(int sig) {
  if (pid_ <= 0 || exit_) return;
  // Until reaped, the pid (and the group named after it) cannot belong to anyone else.
  if (leads_group_)
    ::kill(-pid_, sig);
  else
    ::kill(pid_, sig);
}

Result<void> Child::write_stdin(std::string_view bytes) {
  if (in_.get() < 0) return fail(fsx::error_text(EBADF));
  // A child that closed its input must not end the installer with SIGPIPE: the signal is
  // blocked for this thread and a pending one is taken back.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  auto written = fsx::write_all(in_.get(), bytes);
  if (!written) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

Waited Child::read_lines(const OnLine& on_line, Clock::time_point deadline, std::stop_token stop) {
  StopWake wake(stop);
  std::array<char, 65536> buf;
  while (out_.get() >= 0 || err_.get() >= 0) {
    if (stop.stop_requested()) return Waited::stopped;
    const int timeout = poll_timeout(deadline, kPollCap);
    if (timeout == 0 && Clock::now() >= deadline) return Waited::expired;
    std::array<pollfd, 3> fds{
        {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return Waited::expired;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      fsx::Fd& fd = i == 0 ? out_ : err_;
      std::string& pending = i == 0 ? out_buf_ : err_buf_;
      const Stream stream = i == 0 ? Stream::out : Stream::err;
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        pending.append(buf.data(), static_cast<std::size_t>(got));
        hand_over_lines(pending, stream, on_line);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (!pending.empty()) {
          std::string_view last = pending;
          if (last.ends_with('\r')) last.remove_suffix(1);
          on_line(stream, last);
          pending.clear();
        }
        fd.reset();
      }
    }
  }
  return Waited::done;
}

Waited Child::wait(Clock::time_point deadline, std::stop_token stop) {
  if (pid_ <= 0 && !exit_) return Waited::done;
  StopWake wake(stop);
  for (;;) {
    if (reap(false)) return Waited::done;
    if (stop.stop_requested()) return Waited::stopped;
    if (Clock::now() >= deadline) return Waited::expired;
    // Without a pidfd the child's end cannot be polled for; look again every 10 ms.
    const auto cap = pidfd_.get() >= 0 ? kPollCap : milliseconds(10);
    std::array<pollfd, 2> fds{{{pidfd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), poll_timeout(deadline, cap));
  }
}

Result<Child> spawn(const Spec& spec) {
  if (spec.program.empty()) return fail(fsx::error_text(ENOENT));
  FileActions fa;
  Attributes attr;
  if (!fa.ok() || !attr.ok()) return fail(fsx::error_text(ENOMEM));

  Child child;
  std::vector<fsx::Fd> hold;  // the child's ends; closed here once it has started

  if (spec.in == Input::pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    fa.check(::posix_spawn_file_actions_adddup2(fa.get(), p->first.get(), 0));
    hold.push_back(std::move(p->first));
    child.in_ = std::move(p->second);
  } else {
    fa.check(::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
  }
  if (auto r = plan_output(fa, spec.out, 1, hold, child.out_); !r) return fail(r.error());
  if (auto r = plan_output(fa, spec.err, 2, hold, child.err_); !r) return fail(r.error());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without close-on-exec stay with the installer.
  fa.check(::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));
#endif
  if (fa.error() != 0) return fail(fsx::error_text(fa.error()));

  // The child starts with default signal dispositions and nothing blocked, whatever this
  // thread or its libraries changed.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  if (spec.group == Group::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.group == Group::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = spec.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), fa.get(), attr.get(),
                                         argv.data(), envp.data())
                        : ::posix_spawn(&pid, spec.program.c_str(), fa.get(), attr.get(),
                                        argv.data(), envp.data());
  if (rc != 0) return fail(fsx::error_text(rc));
  child.pid_ = pid;
  child.leads_group_ = spec.group != Group::inherit;
  child.pidfd_.reset(open_pidfd(pid));
  return child;
}

Result<Ran> run(const Spec& spec, const OnLine& on_line, std::chrono::milliseconds limit,
                std::stop_token stop) {
  auto child = spawn(spec);
  if (!child) return fail(child.error());
  const auto deadline = Clock::now() + limit;
  Waited how = child->read_lines(on_line, deadline, stop);
  if (how == Waited::done) how = child->wait(deadline, stop);
  if (how != Waited::done) {
    child->kill(SIGKILL);
    child->wait(Clock::time_point::max());
  }
  return Ran{how, child->exit().value_or(Exit{})};
}

}  // namespace velmar::process
