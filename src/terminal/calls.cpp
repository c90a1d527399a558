/*
 * Forwards the installer's steps to the command functions. Nearly every method goes through
 * logged, which times the call, gathers the notes made while it ran, hands one record to the call
 * log and returns the command's result untouched. The stored stop token goes into the options of
 * the commands that accept one, while the health wait takes a token of its own from the caller.
 * Results and failures are passed back as they come: nothing is retried or decided here, so the
 * order of the steps is the caller's business.
 */
#include "terminal/calls.hpp"

#include <chrono>

#include "commands/check_running.hpp"
#include "commands/create_app_bundle.hpp"
#include "commands/delete_partial.hpp"
#include "commands/desktop_entry.hpp"
#include "commands/ensure_agent_browser_chrome.hpp"
#include "commands/launch.hpp"
#include "commands/platform.hpp"
#include "commands/stop_running_launcher.hpp"
#include "commands/verify.hpp"
#include "support/call_notes.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace velmar::terminal {

namespace cmd = commands;

namespace {

// The error inside a failed result, or null. The test is whether there is a value, not what it is,
// so a Result<bool> holding false counts as success. The pointer leads into `result` and lasts no
// longer than it does.
template <class T>
const std::string* error_of(const T& result) {
  // Asked at compile time, since some calls return a plain string or an optional. These have no
  // error() and are logged as having no error, an empty optional included.
  if constexpr (requires {
                  result.has_value();
                  result.error();
                })
    return result ? nullptr : &result.error();
  else
    return nullptr;
}

}  // namespace

// Runs `call` once, on the caller's thread and before returning, which is why the lambdas below
// may capture arguments by reference. It stands above its callers because its return type is
// deduced from the body. If `call` throws, the exception passes through and no record is written.
template <class F>
auto Calls::logged(std::string_view command, F&& call) {
  // Two clocks: the system clock says when the call began, the steady one measures how long it
  // took, so a clock set forward or back meanwhile cannot distort the duration.
  const auto started = std::chrono::system_clock::now();
  const auto t0 = std::chrono::steady_clock::now();
  (void)call_notes::take();
  // Notes left from earlier work were taken and dropped just before this, so those taken right
  // after belong to this call.
  auto result = call();
  const auto notes = call_notes::take();
  // Without a log the command still runs and its result is still returned; only the record is left
  // out.
  if (log_) {
    // The record merely points at the error and the notes, both locals of this function, so the
    // log has to finish with them, or copy them, before record returns.
    bridge::CallRecord record{started, command, std::chrono::steady_clock::now() - t0,
                              error_of(result), &notes};
    log_->record(record);
  }
  return result;
}

std::string Calls::current_platform() {
  return logged("current_platform", [] { return cmd::current_platform(); });
}

Result<std::string> Calls::install_dir() {
  return logged("install_dir", [] { return cmd::install_dir(); });
}

// Not logged, and a plain string: the caller cannot tell from it which of the two folders it got.
std::string Calls::temp_dir() {
  // The window's folder for downloads, where delete_partial cleans up; the shared temp dir
  // only when no private folder can be had (the download then fails on what is planted there).
  auto dir = paths::private_temp_dir();
  return dir ? dir->string() : paths::temp_dir().string();
}

Result<cmd::Manifest> Calls::fetch_manifest(const std::string& url) {
  return logged("fetch_manifest", [&] { return cmd::fetch_manifest(url, {.stop = stop_}); });
}

// A good Result around an empty optional is logged as a success, because error_of looks at the
// outer layer alone.
Result<std::optional<cmd::InstalledMarker>> Calls::read_installed() {
  return logged("read_installed", [] { return cmd::read_installed(); });
}

Result<bool> Calls::launcher_installed() {
  return logged("launcher_installed", [] { return cmd::launcher_installed(); });
}

Result<bool> Calls::check_running_processes() {
  return logged("check_running_processes", [] { return cmd::check_running_processes(); });
}

Result<bool> Calls::env_file_has_provider_key() {
  return logged("env_file_has_provider_key", [] { return cmd::env_file_has_provider_key(); });
}

Result<bool> Calls::stop_running_launcher() {
  return logged("stop_running_launcher",
                [&] { return cmd::stop_running_launcher({.stop = stop_}); });
}

// The record takes no arguments, but it does carry the error's text and the notes, so neither may
// quote a key.
Result<std::string> Calls::write_env_file(const cmd::ProviderKeys& keys) {
  return logged("write_env_file", [&] { return cmd::write_env_file(keys); });
}

Result<void> Calls::delete_partial(const std::string& platform) {
  return logged("delete_partial", [&] { return cmd::delete_partial(platform); });
}

Result<void> Calls::download_file(const std::string& url, const std::string& dest,
                                  const std::function<void(const cmd::DownloadEvent&)>& on_event) {
  return logged("download_file", [&] {
    cmd::DownloadOptions options;  // named: GCC 12 warns falsely on a temporary here
    options.stop = stop_;
    return cmd::download_file(url, dest, on_event, options);
  });
}

// Gets no stop token: a stop requested while the hash is computed has to be noticed by the caller
// afterwards.
Result<bool> Calls::verify_sha256(const std::string& path, const std::string& expected_hash) {
  return logged("verify_sha256", [&] { return cmd::verify_sha256(path, expected_hash); });
}

Result<cmd::DeltaOutcome> Calls::delta_update(
    const cmd::PlatformEntry& entry, const std::string& install_dir,
    const std::function<void(const cmd::DeltaEvent&)>& on_event) {
  // An entry without changed files becomes an empty DeltaFiles instead of an error.
  // fetches_changed_files in decisions.cpp is the test for whether the entry has them.
  const cmd::DeltaSource source{entry.delta.value_or(cmd::DeltaFiles{}), entry.size};
  cmd::DeltaOptions options;
  options.stop = stop_;
  // A fallback's reason reaches the log through the call's notes; the user sees one line.
  return logged("delta_update",
                [&] { return cmd::delta_update(source, install_dir, on_event, options); });
}

Result<void> Calls::install_staged(const std::string& staged, const std::string& dest,
                                   const std::string& version,
                                   const std::function<void(const cmd::ExtractEvent&)>& on_event) {
  return logged("install_staged", [&] {
    return cmd::install_staged(staged, dest, on_event, {.stop = stop_, .version = version});
  });
}

Result<void> Calls::extract_archive(const std::string& src, const std::string& dest,
                                    const std::string& version,
                                    const std::function<void(const cmd::ExtractEvent&)>& on_event) {
  return logged("extract_archive", [&] {
    return cmd::extract_archive(src, dest, on_event, {.stop = stop_, .version = version});
  });
}

// The log shows the command that ran, so "linux-x64" is recorded as create_desktop_entry. An empty
// optional means nothing was attempted or logged, which differs from a failed Result inside it.
// Platform names are compared exactly.
std::optional<Result<std::string>> Calls::add_to_desktop(const std::string& platform,
                                                         const std::string& launcher_path,
                                                         const std::string& version) {
  if (platform == "macos-arm" || platform == "macos-intel")
    return logged("create_app_bundle",
                  [&] { return cmd::create_app_bundle(launcher_path, version); });
  if (platform == "linux-x64" || platform == "linux-arm64")
    return logged("create_desktop_entry",
                  [&] { return cmd::create_desktop_entry(launcher_path, version); });
  return std::nullopt;
}

Result<cmd::ClaudeInstallResult> Calls::ensure_claude_code() {
  return logged("ensure_claude_code", [&] { return cmd::ensure_claude_code({.stop = stop_}); });
}

Result<void> Calls::ensure_agent_browser_chrome() {
  // The tool's own lines would break into the installer's: they go to the log alone.
  return logged("ensure_agent_browser_chrome", [&] {
    return cmd::ensure_agent_browser_chrome({.stop = stop_, .output_to_log = true});
  });
}

Result<cmd::PrewarmResult> Calls::prewarm_agent_sdk(
    const std::string& install_dir, const std::function<void(std::string_view)>& on_line) {
  return logged("prewarm_agent_sdk",
                [&] { return cmd::prewarm_agent_sdk(install_dir, on_line, {.stop = stop_}); });
}

Result<void> Calls::write_installed(const std::string& version) {
  return logged("write_installed", [&] { return cmd::write_installed(version); });
}

Result<void> Calls::launch_studio(const std::string& install_dir) {
  // The "spawned" diagnostic is for whoever reads the log, not a line of the conversation.
  auto to_log = [&](std::string_view line) {
    // For a log at base/dir/file, the next call is given base and dir separately. If it fails the
    // line is dropped and the launch goes on.
    const auto log = paths::installer_log(install_dir);
    if (!fsx::open_store_dirs(log.parent_path().parent_path(), log.parent_path().filename()))
      return;
    // Failing to open or write the log is ignored too, since a lost diagnostic must not turn a
    // launch into a failure.
    if (auto file = process::open_append(log, 0666)) (void)fsx::write_all(file->get(), line);
  };
  return logged("launch_studio", [&] {
    // to_log refers to this method's install_dir, so the diagnostic must not be called after
    // launch_studio has returned.
    return cmd::launch_studio(install_dir, {.diagnostic = to_log, .stop = stop_});
  });
}

// Uses the `stop` it is given, not the run's stop_, so a wait can be ended without stopping the
// run; a caller wanting both must link them. The slot is what ties this wait to
// extend_wait_deadline, so both need the same one.
Result<void> Calls::wait_for_services(const std::function<void(const cmd::HealthEvent&)>& on_event,
                                      commands::DeadlineSlot& slot, std::stop_token stop) {
  return logged("wait_for_services", [&] {
    // Moving the token out is fine only because logged calls the lambda a single time.
    return cmd::wait_for_services(on_event, slot,
                                  {.limits = wait_limits_, .stop = std::move(stop)});
  });
}

std::optional<std::int64_t> Calls::extend_wait_deadline(commands::DeadlineSlot& slot) {
  return logged("extend_wait_deadline", [&] { return cmd::extend_wait_deadline(slot); });
}

Result<std::string> Calls::playground_url() {
  return logged("playground_url", [] { return cmd::playground_url(); });
}

Result<std::vector<std::string>> Calls::settle_installation() {
  return logged("settle_installation", [&] { return cmd::settle_installation({.stop = stop_}); });
}

Result<cmd::RollbackState> Calls::read_rollback() {
  return logged("read_rollback", [&] { return cmd::read_rollback({.stop = stop_}); });
}

Result<cmd::RollbackDone> Calls::rollback(const std::string& version) {
  return logged("rollback", [&] { return cmd::rollback(version, {.stop = stop_}); });
}

Result<void> Calls::remove_replaced_version() {
  return logged("remove_replaced_version",
                [&] { return cmd::remove_replaced_version({.stop = stop_}); });
}

}  // namespace velmar::terminal
