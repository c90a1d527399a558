#pragma once
// Starts the product's launcher as a detached process in a session of its own, its output
// appended to a log file, and returns once the launcher has announced itself through its pid
// file.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/launcher_contract.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct LaunchLimits {
  std::chrono::milliseconds announce{15'000};
  std::chrono::milliseconds poll{250};
};

struct LaunchOptions {
  paths::Env env = paths::system_env();
  LaunchLimits limits;
  // The installer's standard error; tests collect the diagnostic line instead.
  std::function<void(std::string_view line)> diagnostic;
  std::stop_token stop;
};

// Errors, in the order the steps can fail: "velmar-launcher binary not found at {}. ...",
// "Failed to create logs dir: {}", "Failed to open launcher-stdout.log: {}",
// "Failed to clone log handle: {}", "Failed to spawn velmar-launcher: {}",
// "velmar-launcher did not appear in {} after {}s. Check logs at {}.".
Result<void> launch_studio(const std::string& install_dir, const LaunchOptions& options = {});

}  // namespace velmar::commands
