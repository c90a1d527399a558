/*
 * Keeps one process-wide handler behind a mutex; request() copies it under the lock but calls it
 * unlocked, so a handler may itself call set_handler().
 */
#include "support/app_exit.hpp"

#include <mutex>

namespace velmar::app_exit {

namespace {

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

Handler& handler() {
  static Handler h;
  return h;
}

}  // namespace

void set_handler(Handler h) {
  std::lock_guard lock(handler_mutex());
  handler() = std::move(h);
}

bool request(int code) {
  Handler h;
  {
    std::lock_guard lock(handler_mutex());
    h = handler();
  }
  if (!h) return false;
  h(code);
  return true;
}

}  // namespace velmar::app_exit
