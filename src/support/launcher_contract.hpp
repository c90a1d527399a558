#pragma once
// What the installer and the product's launcher agree on: its working files under the
// product home and how long it is given to go away. Shared by every command that starts,
// watches or stops the launcher.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/process_query.hpp"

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

// A pid file is read only when it is a regular file reached without following a link, and
// only this much of its start: the pid is its first word, and a launcher may add more lines.
inline constexpr std::size_t kPidFileMaxBytes = 4096;

struct PidFileText {
  std::string text;  // the file's first kPidFileMaxBytes at most
  bool cut = false;  // the file goes on after `text`
  std::chrono::system_clock::time_point modified;
};

// A pid file's start as untrusted input; none when it is missing, a link or anything but a
// regular file, or cannot be read.
std::optional<PidFileText> read_pid_file(const std::filesystem::path& path);

// The launcher's pid as its pid file states it: the first word (Unicode white space around
// and after it), a decimal with an optional "+" that is 1 or more and fits pid_t. Anything
// else, and text that is not UTF-8, names no process. `cut`: the text is the start of a
// longer file, so a character cut off at its end is no fault.
std::optional<pid_t> parse_launcher_pid(std::string_view text, bool cut = false);

// The pid the launcher's pid file names, or none (see read_pid_file, parse_launcher_pid).
std::optional<pid_t> read_launcher_pid(const std::filesystem::path& pid_file);

// The executables that run as this install's launcher: the top-level one, the one in the
// application bundle inside the install directory, and the copy in the application bundle
// in /Applications that starts it at login.
std::vector<std::filesystem::path> launcher_paths(const std::filesystem::path& install_dir);

// Whether the process `facts` describe may be the launcher that wrote a pid file last
// modified at `written`, by what can be read of it:
// - a process that started after the file was written did not write it;
// - its executable is one of `paths` (the same file, however reached), or its command line
//   starts with one of them, or names one as the script of the interpreter the script's
//   "#!" line asks for; any other mention (a pager or an editor given the path) is not it;
// - when neither its executable nor its command line can be read at all, it may be.
// No process (none) is never the launcher.
bool judge_launcher(const std::optional<process::Facts>& facts,
                    std::optional<std::chrono::system_clock::time_point> written,
                    const std::vector<std::filesystem::path>& paths);

// judge_launcher for the live process `pid`, named by the pid file at `pid_file`.
bool may_be_launcher(pid_t pid, const std::filesystem::path& pid_file,
                     const std::vector<std::filesystem::path>& paths);

// The launcher this installer started last for a pid file, so that a health wait can tell a
// launcher that has ended from one that is slow to answer.
void note_started(const std::filesystem::path& pid_file, pid_t pid);

// How the launcher started last for `pid_file` ended, once it has and the file names no live
// process (another launcher may serve in its place); none otherwise.
std::optional<process::Exit> ended_launcher(const std::filesystem::path& pid_file);

}  // namespace velmar::launcher
