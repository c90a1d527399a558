/*
 * The preprocessor keeps exactly one return, so an Intel macOS build still answers "macos-intel"
 * when translated on an ARM machine.
 */
#include "commands/platform.hpp"

namespace velmar::commands {

std::string current_platform() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "macos-arm";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "macos-intel";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
  return "unsupported";
#endif
}

}  // namespace velmar::commands
