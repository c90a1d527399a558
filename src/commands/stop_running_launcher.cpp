#include "commands/stop_running_launcher.hpp"

#include "support/http.hpp"
#include "support/pause.hpp"

namespace velmar::commands {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<bool> stop_running_launcher(const StopOptions& o) {
  auto listening = [&] { return o.probe(o.host, o.port, o.limits.probe); };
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
    if (end.connect_or_timeout) return !listening();
    if (end.outcome == http::Outcome::cancelled) return fail("POST shutdown: cancelled");
    return fail("POST shutdown: " + end.error);
  }
  if (status != 202 && status != 409) return fail("shutdown returned " + http::status_text(status));

  const auto deadline = Clock::now() + o.limits.exit_wait;
  for (;;) {
    if (Clock::now() >= deadline)
      return fail(
          "launcher did not exit within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(o.limits.exit_wait).count()) +
          "s after shutdown request");
    if (!listening()) return true;
    if (!pause_for(o.limits.pause, o.stop))
      return fail("launcher did not exit: the installer is closing");
  }
}

}  // namespace velmar::commands
