#pragma once
// The wizard's road in the terminal: detection, agreement, key, download, verification,
// extraction, the agent tools, the marker, launch and the health wait, over the same command
// functions the window calls, deciding as the page decides.
#include <chrono>
#include <string_view>

#include "support/json.hpp"
#include "terminal/calls.hpp"
#include "terminal/console.hpp"
#include "terminal/decisions.hpp"
#include "terminal/options.hpp"

namespace velmar::terminal {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;
// --check: a newer release than the installed one (or none installed) is available.
inline constexpr int kExitUpdateAvailable = 10;

// Each run fills `report` with what it found and did: the object --json prints.

// The road's own limits; the automated tests shorten them.
struct RoadLimits {
  // How long a service that reports failed may take to recover, where that ends the wait.
  std::chrono::milliseconds failed_grace = kFailedGrace;
};

// The exit status of the run.
int run_road(const Options& options, Calls& calls, Console& console, Json& report,
             const RoadLimits& limits = {});

// Goes back to the version the last update replaced and starts it; the exit status.
int run_rollback(const Options& options, Calls& calls, Console& console, Json& report);

// Removes Velmar Studio; the exit status.
int run_uninstall(const Options& options, Calls& calls, Console& console, Json& report);

// Says what is installed and what is available, changing nothing; the exit status.
int run_check(Calls& calls, Console& console, Json& report);

std::string_view license_text();

}  // namespace velmar::terminal
