#pragma once
#include <string>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// The platform identifier fixed at build time; the key into the manifest's platforms.
std::string current_platform();

inline Result<std::string> install_dir() {
  return paths::install_dir();
}
inline Result<std::string> bin_dir() {
  return paths::bin_dir();
}

}  // namespace velmar::commands
