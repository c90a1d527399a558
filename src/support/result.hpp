#pragma once
// Failures are values: every command returns Result<T>, whose error is the exact
// human-readable text the page shows.
#include <expected>
#include <string>
#include <utility>

namespace velmar {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace velmar
