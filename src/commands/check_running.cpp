#include "commands/check_running.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "support/fs.hpp"
#include "support/tcp_probe.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

namespace {

// White space as Unicode defines it, in UTF-8: a pid file is text and may be trimmed of any.
std::size_t space_at(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (auto ws : kMultiByte)
    if (s.starts_with(ws)) return ws.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (space_at(s.substr(s.size() - len)) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

void remove_quietly(const fs::path& p) {
  ::unlink(p.c_str());
}

}  // namespace

std::optional<std::uint32_t> strict_pid(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<bool> check_running_processes(const CheckRunningOptions& o) {
  if (net::tcp_connects(o.host, o.port, o.probe_limit)) return true;

  auto home = paths::home_dir(o.env);
  if (!home) return false;
  const fs::path dir = paths::product_home(*home) / launcher::kPidsDir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return fail("Failed to read pids dir: " + fsx::error_text(errno));

  bool running = false;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    const fs::path file = dir / name;
    if (name == "." || name == ".." || file.extension() != launcher::kPidExtension) continue;
    // Read as untrusted input: a regular file reached without a link, a few bytes at most.
    auto text = fsx::read_regular_file(file, launcher::kPidFileMaxBytes);
    if (!text || !paths::is_valid_utf8(*text)) continue;
    const auto number = strict_pid(*text);
    if (!number) {
      remove_quietly(file);
      continue;
    }
    if (*number == 0 || *number > INT_MAX || ::kill(static_cast<pid_t>(*number), 0) != 0) {
      remove_quietly(file);
      continue;
    }
    // A live process counts only when it is the launcher: a number reused by some other
    // program says nothing about Studio. Such a launcher.pid is stale and goes; the pid files
    // of services are left for the launcher, which knows their programs.
    if (launcher::is_launcher_process(static_cast<pid_t>(*number)))
      running = true;
    else if (name == launcher::kPidFile)
      remove_quietly(file);
  }
  return running;
}

}  // namespace velmar::commands
