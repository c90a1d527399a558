#include "commands/ensure_agent_browser_chrome.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "support/fs.hpp"
#include "support/process.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

namespace {

struct Tool {
  fs::path path;
  std::string home;  // HOME for runs when the installer has none at all
  const AgentBrowserOptions& options;
};

// One run of the tool with `arg`, to its end. Errors carry the step's name
// ("agent-browser install: exec failed: …"); the limit and a shutdown end its whole group.
Result<process::Exit> run_tool(const Tool& tool, const std::string& arg, process::Output out,
                               process::Output err) {
  const std::string step = "agent-browser " + arg;
  process::Spec spec{
      .program = tool.path.string(),
      .args = {arg},
      .home_if_absent = tool.home,
      .keep_empty_home = true,
      // Standard input stays closed: a child in a group of its own that read the terminal
      // would be stopped by the terminal instead of ending.
      .in = process::Input::null,
      .out = out,
      .err = err,
      .group = process::Group::new_group,
  };
  try {
    auto child = process::spawn(spec);
    if (!child) return fail(step + ": exec failed: " + child.error());
    const auto deadline = process::Clock::now() + tool.options.limits.run;
    const process::Waited how = child->wait(deadline, tool.options.stop);
    if (how == process::Waited::done) return *child->exit();
    child->kill(SIGKILL);
    child->wait(process::Clock::time_point::max());
    if (how == process::Waited::stopped)
      return fail(step + ": task join error: task was cancelled");
    return fail(
        step + " timed out after " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(tool.options.limits.run).count()) +
        "s");
  } catch (const std::exception& e) {
    return fail(step + ": task join error: " + e.what());
  }
}

// The tool's own messages go to the installer's standard error: its standard output may be
// the --invoke protocol, which foreign lines would corrupt.
process::Output diagnostics() {
  return ::fcntl(STDERR_FILENO, F_GETFD) >= 0 ? process::Output::to_fd(STDERR_FILENO)
                                              : process::Output::null();
}

// Warm when the store is a directory with at least one entry; anything else is cold.
bool store_is_empty(const fs::path& store) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store.c_str()), ::closedir);
  if (!dir) return true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

// The installer's log opened for appending; none when it cannot be had. Only the user's own
// link at "logs" is followed.
std::optional<fsx::Fd> open_log(const fs::path& install_dir) {
  const fs::path log = paths::installer_log(install_dir);
  if (!fsx::open_store_dirs(log.parent_path().parent_path(), log.parent_path().filename()))
    return std::nullopt;
  auto file = process::open_append(log, 0666);
  if (!file) return std::nullopt;
  return std::move(*file);
}

// Appends the tool's self-check to the log through one handle, so both streams land in the
// order written. Nothing here can fail the call.
void run_doctor(const Tool& tool, const fs::path& install_dir) {
  auto file = open_log(install_dir);
  if (!file) return;
  fsx::Fd copy(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
  const process::Output err =
      copy.get() >= 0 ? process::Output::to_fd(copy.get()) : process::Output::null();
  (void)run_tool(tool, "doctor", process::Output::to_fd(file->get()), err);
}

}  // namespace

Result<void> ensure_agent_browser_chrome(const AgentBrowserOptions& options) {
  auto install = paths::install_dir(options.env);
  if (!install) return fail(install.error());
  auto bin = paths::bin_dir(options.env);
  if (!bin) return fail(bin.error());
  const fs::path exe = fs::path(*bin) / "agent-browser";
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0)
    return fail("agent-browser binary missing at " + exe.string() + ". Re-run the installer.");
  const auto home = paths::home_dir(options.env);
  if (!home) return fail("Cannot resolve home directory");
  const Tool tool{exe, home->string(), options};

  // Where the tool's own lines go: the installer's streams, or the log alone.
  std::optional<fsx::Fd> log;
  if (options.output_to_log) log = open_log(*install);
  auto out = [&] {
    if (!options.output_to_log) return diagnostics();
    return log ? process::Output::to_fd(log->get()) : process::Output::null();
  };
  auto err = [&] {
    if (!options.output_to_log) return process::Output::inherit();
    return log ? process::Output::to_fd(log->get()) : process::Output::null();
  };

  auto version = run_tool(tool, "--version", out(), err());
  if (!version) return fail(version.error());
  if (!version->success())
    return fail("agent-browser --version exited " + std::to_string(version->code.value_or(-1)) +
                "; binary may be corrupt.");

  // Decided before "install" fills the store: it describes the machine as it was.
  const bool cold = store_is_empty(*home / ".agent-browser" / "browsers");

  auto installed = run_tool(tool, "install", out(), err());
  if (!installed) return fail(installed.error());
  if (!installed->success())
    return fail("agent-browser install exited " + std::to_string(installed->code.value_or(-1)));

  if (cold) run_doctor(tool, *install);
  return {};
}

}  // namespace velmar::commands
