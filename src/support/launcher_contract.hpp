#pragma once
// What the installer and the product's launcher agree on: its working files under the
// product home and how long it is given to go away. Shared by every command that starts,
// watches or stops the launcher.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

namespace velmar::launcher {

// The launcher writes its own pid, in decimal, as the first token of this file and
// removes the file when it terminates.
inline constexpr const char* kPidsDir = "pids";
inline constexpr const char* kPidFile = "launcher.pid";
// Every file in the pids directory with this extension holds one process id.
inline constexpr const char* kPidExtension = ".pid";

// The launcher's executable, its only argument (the installer opens the web UI itself) and
// the log that receives both of its output streams, under the product home.
inline constexpr const char* kExecutable = "velmar-launcher";
inline constexpr const char* kNoBrowser = "--no-browser";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kLogFile = "launcher-stdout.log";

// Where the launcher listens while it runs, and only then.
inline constexpr const char* kHost = "127.0.0.1";
inline constexpr int kPort = 5199;
inline constexpr const char* kHealthPath = "/api/launcher-health/stream";
inline constexpr const char* kShutdownPath = "/api/launcher-shutdown";

// After SIGTERM the launcher has this long to remove its pid file.
inline constexpr std::chrono::milliseconds kStopWait{35'000};
inline constexpr std::chrono::milliseconds kStopPoll{250};

// <product home>/pids/launcher.pid
inline std::filesystem::path pid_file(const std::filesystem::path& product_home) {
  return product_home / kPidsDir / kPidFile;
}

// The launcher's pid as its pid file states it: the first word, an unsigned decimal with an
// optional "+", greater than 0 and within pid_t. Anything else names no process.
inline std::optional<pid_t> parse_launcher_pid(std::string_view text) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin);
  text = text.substr(0, text.find_first_of(ws));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Past pid_t's range: no process can have it (and the loop cannot overflow).
    if (value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The pid file is read only when it is a regular file reached without following a link,
// and only this much of it: the pid is its first word.
inline constexpr std::size_t kPidFileMaxBytes = 64;

// The pid the launcher's pid file names, or none when the file is missing, is a link or
// anything but a small regular file, or names no process number.
std::optional<pid_t> read_launcher_pid(const std::filesystem::path& pid_file);

// Whether `pid` is a running velmar-launcher: its executable, or one of the first two words
// of its command line (a launcher run by an interpreter), is a file named
// "velmar-launcher". A pid number reused by another program never counts.
bool is_launcher_process(pid_t pid);

}  // namespace velmar::launcher
