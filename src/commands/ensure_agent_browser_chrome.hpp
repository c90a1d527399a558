#pragma once
// Checks that the release's agent-browser tool starts and lets it install its browser; on a
// machine that had no browser yet, its self-check report is kept in the product's log folder.
#include <chrono>
#include <stop_token>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct AgentBrowserLimits {
  // Each run of the tool; "install" downloads a browser.
  std::chrono::milliseconds run{std::chrono::minutes(15)};
};

struct AgentBrowserOptions {
  paths::Env env = paths::system_env();
  AgentBrowserLimits limits;
  // Requested when the installer shuts down: the running tool is killed.
  std::stop_token stop;
  // The tool's own lines go to logs/installer.log instead of the installer's standard error
  // (the terminal front end, whose own lines they would otherwise break into).
  bool output_to_log = false;
};

// Runs bin/agent-browser with "--version", then "install", then, when the browser store
// under the home directory was missing or empty before "install", "doctor" with its output
// appended to logs/installer.log. Only "doctor" may fail without failing the call.
Result<void> ensure_agent_browser_chrome(const AgentBrowserOptions& options = {});

}  // namespace velmar::commands
