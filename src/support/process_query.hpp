#pragma once
// What the system tells about another process: whether it runs, its executable, its command
// line and when it started. On Linux from /proc; on macOS from the kernel's own process
// queries. Only what this user may see is reported; the rest is left empty.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmar::process {

struct Facts {
  // The executable's path as the system names it; none when it cannot be read.
  std::optional<std::filesystem::path> executable;
  // The executable's device and inode, which a link or a moved directory does not change.
  std::optional<std::pair<dev_t, ino_t>> executable_id;
  // The command line, word by word (the program name first); none when it cannot be read.
  std::optional<std::vector<std::string>> args;
  // When it started, by the wall clock (rounded down); none when it cannot be read.
  std::optional<std::chrono::system_clock::time_point> started;
};

// None when no process `pid` runs (an ended one waiting to be reaped does not run). A
// process this user may not inspect is reported with what could be read, maybe nothing.
std::optional<Facts> query(pid_t pid);

}  // namespace velmar::process
