#pragma once
// The terminal front end's one door to the commands: each call is the command function
// itself, given the run's stop token and written to the installer's log exactly as the
// window's calls are (name, time, outcome; never an argument, which may hold a key).
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/call_log.hpp"
#include "commands/delta_update.hpp"
#include "commands/download.hpp"
#include "commands/ensure_claude_code.hpp"
#include "commands/env_file.hpp"
#include "commands/extract.hpp"
#include "commands/fetch_manifest.hpp"
#include "commands/installed_marker.hpp"
#include "commands/prewarm_agent_sdk.hpp"
#include "commands/rollback.hpp"
#include "commands/settle.hpp"
#include "commands/wait_health.hpp"
#include "support/result.hpp"

namespace velmar::terminal {

class Calls {
 public:
  Calls(std::shared_ptr<bridge::CallLog> log, std::stop_token stop)
      : log_(std::move(log)), stop_(std::move(stop)) {}

  std::stop_token stop() const { return stop_; }

  std::string current_platform();
  Result<std::string> install_dir();
  std::string temp_dir();
  Result<commands::Manifest> fetch_manifest(const std::string& url);
  Result<std::optional<commands::InstalledMarker>> read_installed();
  Result<bool> launcher_installed();
  Result<bool> check_running_processes();
  Result<bool> env_file_has_provider_key();
  Result<bool> stop_running_launcher();
  Result<std::string> write_env_file(const commands::ProviderKeys& keys);
  Result<void> delete_partial(const std::string& platform);
  Result<void> download_file(const std::string& url, const std::string& dest,
                             const std::function<void(const commands::DownloadEvent&)>& on_event);
  Result<bool> verify_sha256(const std::string& path, const std::string& expected_hash);
  Result<void> extract_archive(const std::string& src, const std::string& dest,
                               const std::string& version,
                               const std::function<void(const commands::ExtractEvent&)>& on_event);
  // The update of changed files only; a fallback's reason goes to the call log as well.
  Result<commands::DeltaOutcome> delta_update(
      const commands::PlatformEntry& entry, const std::string& install_dir,
      const std::function<void(const commands::DeltaEvent&)>& on_event);
  Result<void> install_staged(const std::string& staged, const std::string& dest,
                              const std::string& version,
                              const std::function<void(const commands::ExtractEvent&)>& on_event);
  // The application bundle on macOS, the desktop entry on Linux; none elsewhere.
  std::optional<Result<std::string>> add_to_desktop(const std::string& platform,
                                                    const std::string& launcher_path,
                                                    const std::string& version);
  Result<commands::ClaudeInstallResult> ensure_claude_code();
  Result<void> ensure_agent_browser_chrome();
  Result<commands::PrewarmResult> prewarm_agent_sdk(
      const std::string& install_dir, const std::function<void(std::string_view)>& on_line);
  Result<void> write_installed(const std::string& version);
  Result<void> launch_studio(const std::string& install_dir);
  Result<void> wait_for_services(const std::function<void(const commands::HealthEvent&)>& on_event,
                                 commands::DeadlineSlot& slot, std::stop_token stop);
  std::optional<std::int64_t> extend_wait_deadline(commands::DeadlineSlot& slot);
  Result<std::string> playground_url();
  // What a killed run left half-done, finished or undone: one sentence per thing done.
  Result<std::vector<std::string>> settle_installation();
  Result<commands::RollbackState> read_rollback();
  Result<commands::RollbackDone> rollback(const std::string& version);
  Result<void> remove_replaced_version();

  // The health wait's limits; the automated tests shorten them.
  void set_wait_limits(const commands::WaitLimits& limits) { wait_limits_ = limits; }

 private:
  template <class F>
  auto logged(std::string_view command, F&& call);

  std::shared_ptr<bridge::CallLog> log_;
  std::stop_token stop_;
  commands::WaitLimits wait_limits_;
};

}  // namespace velmar::terminal
