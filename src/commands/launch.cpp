#include "commands/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "support/fs.hpp"
#include "support/pause.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string shown(const fs::path& p) {
  return utf8::lossy(p.native());
}

bool something_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<void> launch_studio(const std::string& install_dir, const LaunchOptions& o) {
  const fs::path dir(install_dir);
  const fs::path bundled = dir / "Velmar Studio.app" / "Contents" / "MacOS" / launcher::kExecutable;
  const fs::path top = dir / launcher::kExecutable;
  const fs::path program = something_at(bundled) ? bundled : top;
  if (!something_at(program))
    return fail("velmar-launcher binary not found at " + shown(program) +
                ". The installer archive may be incomplete.");

  // Looked up afresh, not derived from the install directory.
  const fs::path home = paths::lenient_install_dir(o.env);
  const fs::path logs = home / launcher::kLogsDir;
  const fs::path log_file = logs / launcher::kLogFile;
  const fs::path pid_file = launcher::pid_file(home);

  // The user's own link at "logs" is followed; no release can put one there.
  auto logs_dir = fsx::open_store_dirs(home, launcher::kLogsDir);
  if (!logs_dir) return fail("Failed to create logs dir: " + logs_dir.error());
  // Appended to, never truncated; a link or FIFO planted there is refused.
  auto out = process::open_append(log_file, 0666);
  if (!out) return fail("Failed to open launcher-stdout.log: " + out.error());
  fsx::Fd err(::fcntl(out->get(), F_DUPFD_CLOEXEC, 0));
  if (err.get() < 0) return fail("Failed to clone log handle: " + fsx::error_text(errno));

  auto child = process::spawn({.program = program.string(),
                               .args = {launcher::kNoBrowser},
                               // The environment as it is, an empty HOME included.
                               .keep_empty_home = true,
                               .out = process::Output::to_fd(out->get()),
                               .err = process::Output::to_fd(err.get()),
                               .group = process::Group::new_session});
  out->reset();
  err.reset();
  if (!child) return fail("Failed to spawn velmar-launcher: " + child.error());
  // The launcher outlives the installer; nothing here waits for it. Its end, should it come
  // early, is still noticed (and the process reaped) when it is asked about.
  const pid_t pid = child->pid();
  child->detach();
  launcher::note_started(pid_file, pid);

  const std::string line = "studio-installer: spawned velmar-launcher pid=" + std::to_string(pid) +
                           " from " + shown(program) + "\n";
  if (o.diagnostic)
    o.diagnostic(line);
  else
    std::fputs(line.c_str(), stderr);

  const auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= o.limits.announce || o.stop.stop_requested())
      return fail("velmar-launcher did not appear in " + shown(pid_file) + " after " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(o.limits.announce).count()) +
                  "s. Check logs at " + shown(log_file) + ".");
    // Any live process the file names will do, even one left by an earlier launcher.
    if (auto announced = launcher::read_launcher_pid(pid_file);
        announced && process::alive(*announced))
      return {};
    // The one just started has ended without a live process named: it will not appear.
    if (auto ended = process::detached_exit(pid))
      return fail("velmar-launcher did not appear in " + shown(pid_file) + ": it ended with " +
                  process::describe(*ended) + ". Check logs at " + shown(log_file) + ".");
    pause_for(o.limits.poll, o.stop);
  }
}

}  // namespace velmar::commands
