#pragma once
// Pauses and timed waits that the installer's shutdown cuts short, on a clock that the
// tests of long deadlines replace with one that jumps instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace velmar {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual time_point now() = 0;
  // Waits on `cv`, with `lock` held on entry and exit, until `ready` holds or `until` has
  // passed; answers `ready`. Whoever makes `ready` hold notifies `cv`, which is how a stop
  // still ends the wait at once.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point until, const std::function<bool()>& ready) = 0;
};

// The steady clock, which the installer itself always uses.
inline WaitClock& steady_wait_clock() {
  struct Steady final : WaitClock {
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    time_point until, const std::function<bool()>& ready) override {
      return cv.wait_until(lock, until, ready);
    }
  };
  static Steady clock;
  return clock;
}

// Sleeps for `d` on `clock`; returns false at once when `stop` is requested (before or
// during), true when the whole pause has passed.
inline bool pause_for(std::chrono::nanoseconds d, const std::stop_token& stop,
                      WaitClock& clock = steady_wait_clock()) {
  std::mutex m;
  std::condition_variable cv;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  clock.wait_until(lock, cv, clock.now() + d, [&] { return stop.stop_requested(); });
  return !stop.stop_requested();
}

}  // namespace velmar
