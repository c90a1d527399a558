#pragma once
// Whether Velmar Studio is running: the launcher's port first, then the pid files it and
// its services leave in the product home, removing those that name no live process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/launcher_contract.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct CheckRunningOptions {
  paths::Env env = paths::system_env();
  std::string host = launcher::kHost;
  int port = launcher::kPort;
  std::chrono::milliseconds probe_limit{500};
};

// The number a pid file holds when it is valid for this check: digits only (one leading "+"
// allowed) between white space, within 32 unsigned bits. Further words make it invalid.
std::optional<std::uint32_t> strict_pid(std::string_view text);

// True when the launcher's port accepts a connection, or a pid file names a live process
// (the launcher's or one of its services'). Files naming no process, and invalid ones, are
// removed. Fails only with "Failed to read pids dir: {}".
Result<bool> check_running_processes(const CheckRunningOptions& options = {});

}  // namespace velmar::commands
