#include "commands/stop_running_launcher.hpp"

#include "support/http.hpp"
#include "support/pause.hpp"

namespace velmar::commands {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Waits for the port to close: the only sign that what listened there has gone. `lingers`
// is the error when it is still open once the wait is over.
Result<bool> wait_until_closed(const StopOptions& o, const std::function<bool()>& listening,
                               const std::string& lingers) {
  const auto deadline = Clock::now() + o.limits.exit_wait;
  for (;;) {
    if (!listening()) return true;
    if (Clock::now() >= deadline) return fail(lingers);
    if (!pause_for(o.limits.pause, o.stop))
      return fail("launcher did not exit: the installer is closing");
  }
}

}  // namespace

Result<bool> stop_running_launcher(const StopOptions& o) {
  const std::function<bool()> listening = [&] { return o.probe(o.host, o.port, o.limits.probe); };
  if (!listening()) return false;

  // The launcher is on this machine's loopback: no proxy could reach it.
  auto client = http::Client::build({.total_limit = o.limits.request, .direct = true});
  if (!client) return fail("build HTTP client: " + client.error());

  const std::string url =
      "http://" + o.host + ":" + std::to_string(o.port) + launcher::kShutdownPath;
  long status = 0;
  // The answer's body is never read: the status says all.
  const http::Ending end = client->post(
      {.url = url, .stop = o.stop},
      [&](const http::Head& head) {
        status = head.status;
        return http::Next::stop;
      },
      [](std::string_view) { return http::Next::stop; });
  if (!end.head_received) {
    if (end.outcome == http::Outcome::cancelled) return fail("POST shutdown: cancelled");
    if (!end.connect_or_timeout) return fail("POST shutdown: " + end.error);
    // Gone between the probe and the request, or busy going: either way the stop counts
    // only once the port is free. Whatever keeps it open without answering was not stopped.
    return wait_until_closed(o, listening,
                             "no answer to the shutdown request (" + end.error + "), and " +
                                 o.host + ":" + std::to_string(o.port) +
                                 " still accepts connections after " +
                                 seconds_text(o.limits.exit_wait));
  }
  if (status != 202 && status != 409) return fail("shutdown returned " + http::status_text(status));
  return wait_until_closed(o, listening,
                           "launcher did not exit within " + seconds_text(o.limits.exit_wait) +
                               " after shutdown request");
}

}  // namespace velmar::commands
