#pragma once
#include <vector>

#include "bridge/bridge.hpp"
#include "commands/wait_health.hpp"

namespace velmar {

// What a front end may change about the commands; production keeps the defaults.
struct TableOptions {
  // The window's automated tests reach the health wait's time-out view in seconds.
  commands::WaitLimits wait_limits;
};

// Every command the page may call, in one table.
std::vector<bridge::Command> command_table(const TableOptions& options = {});

}  // namespace velmar
