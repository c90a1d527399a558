#include "support/launcher_contract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace velmar::launcher {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace {

// Clocks are read in different ways for a process's start and a file's time (on Linux the
// start is derived from the boot time, to the second): a start this close after the file's
// time may still be its writer's.
constexpr std::chrono::seconds kClockSlack{2};

// The first `max` bytes of a regular file reached without following a link; never blocks
// on a FIFO or a device.
std::optional<PidFileText> read_start(const fs::path& path, std::size_t max) {
  fsx::Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (f.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  PidFileText out;
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  out.modified = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec)));
  out.text.resize(max + 1);
  std::size_t got = 0;
  while (got < out.text.size()) {
    const ssize_t n = ::read(f.get(), out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.cut = got > max;
  out.text.resize(std::min(got, max));
  return out;
}

bool same_file(const std::pair<dev_t, ino_t>& id, const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_dev == id.first && st.st_ino == id.second;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The name of the interpreter a script's "#!" line asks for ("sh" for "#!/bin/sh -e",
// "python3" for "#!/usr/bin/env python3"); none for a file that is no script.
std::optional<std::string> script_interpreter(const fs::path& script) {
  auto start = read_start(script, 256);
  if (!start || !start->text.starts_with("#!")) return std::nullopt;
  std::string_view line = std::string_view(start->text).substr(2);
  line = line.substr(0, line.find('\n'));
  const auto words_from = [](std::string_view s) {
    std::vector<std::string_view> words;
    while (!s.empty()) {
      const auto begin = s.find_first_not_of(" \t");
      if (begin == std::string_view::npos) break;
      s.remove_prefix(begin);
      const auto end = s.find_first_of(" \t");
      words.push_back(s.substr(0, end));
      s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    return words;
  };
  const auto words = words_from(line);
  if (words.empty()) return std::nullopt;
  if (base_name(words[0]) == "env") {
    for (std::size_t i = 1; i < words.size(); ++i)
      if (!words[i].starts_with('-')) return base_name(words[i]);
    return std::nullopt;
  }
  return base_name(words[0]);
}

bool is_one_of(std::string_view word, const std::vector<fs::path>& paths) {
  for (const auto& p : paths)
    if (word == p.native()) return true;
  return false;
}

// The command line runs one of `paths`: as the program, or as the script of the interpreter
// that script names, given first or after one option ("sh -e script").
bool command_line_runs(const std::vector<std::string>& args, const std::vector<fs::path>& paths) {
  if (args.empty()) return false;
  if (is_one_of(args[0], paths)) return true;
  std::size_t script = 1;
  if (args.size() > 2 && args[1].starts_with('-')) script = 2;
  if (args.size() <= script || !is_one_of(args[script], paths)) return false;
  const auto interpreter = script_interpreter(args[script]);
  return interpreter && *interpreter == base_name(args[0]);
}

struct Started {
  std::mutex mutex;
  std::map<std::string, pid_t> by_pid_file;
  static Started& instance() {
    static Started s;
    return s;
  }
};

}  // namespace

std::optional<PidFileText> read_pid_file(const fs::path& path) {
  return read_start(path, kPidFileMaxBytes);
}

std::optional<pid_t> parse_launcher_pid(std::string_view text, bool cut) {
  if (!utf8::valid(text, /*unfinished_end_ok=*/cut)) return std::nullopt;
  std::string_view word = text::first_word(text);
  if (word.starts_with('+')) word.remove_prefix(1);
  // Past pid_t's range: no process can have it.
  auto value = text::decimal(word, static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()));
  if (!value || *value == 0) return std::nullopt;
  return static_cast<pid_t>(*value);
}

std::optional<pid_t> read_launcher_pid(const fs::path& pid_file) {
  auto file = read_pid_file(pid_file);
  if (!file) return std::nullopt;
  return parse_launcher_pid(file->text, file->cut);
}

std::vector<fs::path> launcher_paths(const fs::path& install_dir) {
  return {install_dir / kExecutable,
          install_dir / "Velmar Studio.app" / "Contents" / "MacOS" / kExecutable,
          fs::path("/Applications") / "Velmar Studio.app" / "Contents" / "MacOS" / "Velmar Studio"};
}

bool judge_launcher(const std::optional<process::Facts>& facts,
                    std::optional<SystemClock::time_point> written,
                    const std::vector<fs::path>& paths) {
  if (!facts) return false;
  if (facts->started && written && *facts->started > *written + kClockSlack) return false;
  if (facts->executable_id)
    for (const auto& p : paths)
      if (same_file(*facts->executable_id, p)) return true;
  if (facts->executable && is_one_of(facts->executable->native(), paths)) return true;
  if (facts->args && command_line_runs(*facts->args, paths)) return true;
  // Nothing about it could be read: the file's word is all there is to go by.
  return !facts->executable && !facts->args;
}

bool may_be_launcher(pid_t pid, const fs::path& pid_file, const std::vector<fs::path>& paths) {
  if (!process::alive(pid)) return false;
  std::optional<SystemClock::time_point> written;
  if (auto file = read_pid_file(pid_file)) written = file->modified;
  return judge_launcher(process::query(pid), written, paths);
}

void note_started(const fs::path& pid_file, pid_t pid) {
  auto& started = Started::instance();
  std::lock_guard lock(started.mutex);
  started.by_pid_file[pid_file.native()] = pid;
}

std::optional<process::Exit> ended_launcher(const fs::path& pid_file) {
  pid_t pid = -1;
  {
    auto& started = Started::instance();
    std::lock_guard lock(started.mutex);
    auto it = started.by_pid_file.find(pid_file.native());
    if (it == started.by_pid_file.end()) return std::nullopt;
    pid = it->second;
  }
  auto ended = process::detached_exit(pid);
  if (!ended) return std::nullopt;
  if (auto named = read_launcher_pid(pid_file); named && process::alive(*named))
    return std::nullopt;
  return ended;
}

}  // namespace velmar::launcher
