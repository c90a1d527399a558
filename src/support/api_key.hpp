#pragma once
// VELMAR_API_KEY, the terminal road's way of being given a key without a command-line
// argument. Read once when the installer starts, then removed from the environment: no tool,
// script or service the installer starts (the vendor's install script, uv, the launcher, a
// pager, the web engine's processes) inherits it.
#include <optional>
#include <string>

namespace velmar::api_key {

inline constexpr const char* kVariable = "VELMAR_API_KEY";

// Takes the variable out of the environment (its bytes are overwritten as well). Call first
// thing in main, before any thread or child process exists.
void take_from_environment();

// What take_from_environment() found; none when the variable was unset.
const std::optional<std::string>& taken();

}  // namespace velmar::api_key
