#pragma once
// What the installer and the product's launcher agree on: its working files under the
// product home and how long it is given to go away. Shared by every command that starts,
// watches or stops the launcher.
#include <chrono>
#include <filesystem>

namespace velmar::launcher {

// The launcher writes its own pid, in decimal, as the first token of this file and
// removes the file when it terminates.
inline constexpr const char* kPidsDir = "pids";
inline constexpr const char* kPidFile = "launcher.pid";
// Every file in the pids directory with this extension holds one process id.
inline constexpr const char* kPidExtension = ".pid";

// After SIGTERM the launcher has this long to remove its pid file.
inline constexpr std::chrono::milliseconds kStopWait{35'000};
inline constexpr std::chrono::milliseconds kStopPoll{250};

// <product home>/pids/launcher.pid
inline std::filesystem::path pid_file(const std::filesystem::path& product_home) {
  return product_home / kPidsDir / kPidFile;
}

}  // namespace velmar::launcher
