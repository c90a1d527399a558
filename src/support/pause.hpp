#pragma once
// A pause that the installer's shutdown cuts short.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmar {

// Sleeps for `d`; returns false at once when `stop` is requested (before or during).
inline bool pause_for(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace velmar
