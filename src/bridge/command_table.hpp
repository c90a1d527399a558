#pragma once
#include <vector>

#include "bridge/bridge.hpp"

namespace velmar {

// Every command the page may call, in one table.
std::vector<bridge::Command> command_table();

}  // namespace velmar
