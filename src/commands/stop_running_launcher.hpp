#pragma once
// Asks a running launcher to shut down and waits until its port has closed.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "support/launcher_contract.hpp"
#include "support/result.hpp"
#include "support/tcp_probe.hpp"

namespace velmar::commands {

struct StopLimits {
  std::chrono::milliseconds probe{500};
  std::chrono::milliseconds request{5'000};
  std::chrono::milliseconds exit_wait = launcher::kStopWait;
  std::chrono::milliseconds pause{200};
};

struct StopOptions {
  std::string host = launcher::kHost;
  int port = launcher::kPort;
  StopLimits limits;
  std::stop_token stop;
  // The port probe; tests replace it to close the port at a chosen moment.
  std::function<bool(const std::string& host, int port, std::chrono::milliseconds limit)> probe =
      net::tcp_connects;
};

// True when a launcher was listening and has stopped listening after this call; false when
// none was listening. A stop counts only once the port is free: a request that could not
// connect or got no answer waits for the port to close as an accepted one does. Errors:
// "build HTTP client: {}", "POST shutdown: {}", "shutdown returned {}", "launcher did not
// exit within {}s after shutdown request", "no answer to the shutdown request ({}), and
// {host}:{port} still accepts connections after {}s".
Result<bool> stop_running_launcher(const StopOptions& options = {});

}  // namespace velmar::commands
