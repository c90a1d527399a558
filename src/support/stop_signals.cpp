/*
 * Turns blocked stop signals into calls on an ordinary thread. The watcher thread sleeps in poll
 * on two descriptors, a signalfd for the signals and an eventfd that the destructor writes to when
 * the thread must end.
 */
#include "support/stop_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmar::stop_signals {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void block() noexcept {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watcher::Watcher(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  // Blocked here too, for a caller that did not start with them blocked (the tests).
  block();
  sigset_t set = stop_set();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // The thread starts last, since watch() reads both descriptors at once.
  thread_ = std::thread([this] { watch(); });
}

Watcher::~Watcher() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  // The join comes before the closes, so the thread never polls a closed descriptor.
  thread_.join();
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Watcher::watch() {
  if (signal_fd_ < 0 || wake_fd_ < 0) return;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Shutdown is checked first, so a signal arriving together with it is not reported.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace velmar::stop_signals
