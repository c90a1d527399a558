#pragma once
// Stand-ins for outside programs (uv, curl, bash, agent-browser): small shell scripts the
// tests write into scratch folders, and helpers to read back what they recorded.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace velmar::testing {

// Writes `body` as a /bin/sh script with `mode`. The file is closed before anything runs it.
inline void write_stub(const std::filesystem::path& path, const std::string& body,
                       std::filesystem::perms mode = std::filesystem::perms(0755)) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(path, mode);
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The file's lines, without their line feeds.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `pid` still runs (a zombie does not count).
inline bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Whether the process whose pid a stub wrote to `pid_file` is gone within `limit`.
inline bool gone_within(const std::filesystem::path& pid_file, std::chrono::milliseconds limit) {
  const std::string text = slurp(pid_file);
  if (text.empty()) return false;
  const pid_t pid = std::stoi(text);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (still_running(pid)) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmar::testing
