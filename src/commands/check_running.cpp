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
#include "support/process.hpp"
#include "support/tcp_probe.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
  ::unlink(p.c_str());
}

}  // namespace

std::optional<std::uint32_t> strict_pid(std::string_view text) {
  text = text::trim_unicode(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  auto value = text::decimal(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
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
    const fs::path file_path = dir / name;
    if (name == "." || name == ".." || file_path.extension() != launcher::kPidExtension) continue;
    // Read as untrusted input: a regular file reached without a link, its start only. A file
    // longer than that is no valid pid file, but nothing is known of it: it stays.
    auto file = launcher::read_pid_file(file_path);
    if (!file || file->cut || !utf8::valid(file->text)) continue;
    const auto number = strict_pid(file->text);
    // Any live process counts, the services' as much as the launcher's: what they run
    // must not be replaced under them. Only files naming no process go.
    if (!number || *number == 0 || *number > INT_MAX ||
        !process::alive(static_cast<pid_t>(*number))) {
      remove_quietly(file_path);
      continue;
    }
    running = true;
  }
  return running;
}

}  // namespace velmar::commands
