#pragma once
// SIGINT, SIGTERM and SIGHUP ask the installer to stop in order, the way closing its window
// does. They are blocked in every thread from the process's first instruction (block() runs
// from the executable's .preinit_array, before any shared library's constructor can start a
// thread) and taken by one watcher thread through a signalfd, so no handler ever runs in the
// middle of the work and no thread of a library meets them with the default action.
#include <signal.h>

#include <array>
#include <functional>
#include <thread>

namespace velmar::stop_signals {

inline constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// Blocks the stop signals in the calling thread (and so in every thread it starts later).
void block() noexcept;

// The exit status of a run ended by `sig`, as a shell reports it: 130, 143, 129.
constexpr int exit_status(int sig) {
  return 128 + sig;
}

// Calls `on_signal` on its own thread for each stop signal received while it exists. The
// signals must be blocked already (block()).
class Watcher {
 public:
  explicit Watcher(std::function<void(int sig)> on_signal);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  void watch();
  std::function<void(int)> on_signal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace velmar::stop_signals
