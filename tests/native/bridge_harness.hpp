#pragma once
// Drives a dispatcher the way the page does, through JSON text, and records what it posts.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"

namespace velmar::testing {

// The one transport of the native tests: keeps every message the host posts, parsed.
class Recorder final : public bridge::Transport {
 public:
  void post(std::string message) override {
    std::lock_guard lock(mutex);
    messages.push_back(Json::parse(message));
  }
  // What was posted since the last take, which then starts anew.
  std::vector<Json> take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
  // What was posted since the last take, kept.
  std::vector<Json> seen() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<Json> messages;
};

// The reply of one call: {"reply": 1, "ok": …} or {"reply": 1, "err": …}; messages posted
// before it (records, events) are appended to `before` when given.
inline Json call(bridge::Dispatcher& dispatcher, Recorder& out, const std::string& cmd,
                 const Json& args = Json::object(), std::vector<Json>* before = nullptr) {
  dispatcher.receive(Json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump());
  dispatcher.wait_idle();
  auto msgs = out.take();
  if (msgs.empty()) return Json();
  Json reply = msgs.back();
  msgs.pop_back();
  if (before) *before = std::move(msgs);
  return reply;
}

}  // namespace velmar::testing
