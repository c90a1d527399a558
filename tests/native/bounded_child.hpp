#pragma once
// Runs a piece of a test in a forked child, so that a call that would block forever (a FIFO
// opened for reading or writing) fails the test instead of hanging it, and so that a child
// can run under limits the test process must not take on itself (a file-size limit that
// makes a write fail midway).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmar::testing {

struct ChildLimits {
  std::chrono::milliseconds time{10000};
  // RLIMIT_FSIZE in the child; SIGXFSZ is ignored there, so a write past it fails with EFBIG.
  std::optional<rlim_t> file_size;
};

// What `body` returned in the child, or nullopt when the child did not finish in time or
// died before answering.
inline std::optional<std::string> run_in_child(const std::function<std::string()>& body,
                                               ChildLimits limits = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (limits.file_size) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {
        *limits.file_size, *limits.file_size
      };
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
    }
    std::string answer = body();
    std::string_view rest = answer;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace velmar::testing
