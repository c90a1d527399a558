#pragma once
// A pause that the installer's shutdown cuts short.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmar {

// Sleeps for `d`; returns false at once when `stop` is requested (before or during), true
// when the whole pause has passed.
inline bool pause_for(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The wait's own answer is its predicate's, which never holds: only the token tells a
  // stop from a pause that ran out.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace velmar
