// The page's command surface: one line per command, in the order of the command table.
// Commands are plain functions; this file only adapts decoded arguments and replies.
#include "bridge/command_table.hpp"

#include "commands/check_running.hpp"
#include "commands/create_app_bundle.hpp"
#include "commands/delete_partial.hpp"
#include "commands/desktop_entry.hpp"
#include "commands/download.hpp"
#include "commands/download_checkpoint.hpp"
#include "commands/ensure_agent_browser_chrome.hpp"
#include "commands/ensure_claude_code.hpp"
#include "commands/env_file.hpp"
#include "commands/exit_installer.hpp"
#include "commands/extract.hpp"
#include "commands/fetch_manifest.hpp"
#include "commands/installed_marker.hpp"
#include "commands/launch.hpp"
#include "commands/platform.hpp"
#include "commands/prewarm_agent_sdk.hpp"
#include "commands/stop_running_launcher.hpp"
#include "commands/verify.hpp"
#include "commands/wait_health.hpp"

namespace velmar {

using bridge::Args;
using bridge::Outcome;
using bridge::reply;
namespace cmd = commands;

namespace {

// Adapters for the commands whose arguments do not fit on one table line.
Outcome download_file(const Args& a) {
  return reply(cmd::download_file(a.str("url"), a.str("dest"),
                                  a.sink<cmd::DownloadEvent>("onProgress"),
                                  {.stop = a.stop_token()}));
}

Outcome extract_archive(const Args& a) {
  return reply(cmd::extract_archive(a.str("src"), a.str("dest"),
                                    a.sink<cmd::ExtractEvent>("onProgress"),
                                    {.stop = a.stop_token()}));
}

Outcome write_env_file(const Args& a) {
  return reply(cmd::write_env_file({a.opt_str("anthropicKey"), a.opt_str("openaiKey"),
                                    a.opt_str("geminiKey"), a.opt_str("groqKey")}));
}

Outcome prewarm_agent_sdk(const Args& a) {
  auto broadcast = [&a](std::string_view line) {
    try {
      a.events().emit(cmd::kPrewarmEvent, Json(std::string(line)));
    } catch (...) {
      // A line that does not reach the page changes nothing about the pre-warm.
    }
  };
  return reply(cmd::prewarm_agent_sdk(a.str("installDir"), broadcast, {.stop = a.stop_token()}));
}

Outcome wait_for_services(const Args& a) {
  return reply(cmd::wait_for_services(a.sink<cmd::HealthEvent>("onEvent"), a.deadline_state(),
                                      {.stop = a.stop_token()}));
}

Outcome extend_wait_deadline(const Args& a) {
  auto seconds = cmd::extend_wait_deadline(a.deadline_state());
  return seconds ? Json(*seconds) : Json(nullptr);
}

Outcome exit_installer(const Args&) {
  cmd::exit_installer();
  return Json(nullptr);
}

}  // namespace

std::vector<bridge::Command> command_table() {
  constexpr auto inline_ = bridge::Runs::inline_;
  constexpr auto background = bridge::Runs::background;
  constexpr auto S = bridge::Arg::string;
  constexpr auto OptS = bridge::Arg::optional_string;
  constexpr auto Ch = bridge::Arg::channel;
  return {
      // clang-format off
      {"current_platform",          inline_,    {}, [](const Args&) { return reply(cmd::current_platform()); }},
      {"install_dir",               inline_,    {}, [](const Args&) { return reply(cmd::install_dir()); }},
      {"bin_dir",                   inline_,    {}, [](const Args&) { return reply(cmd::bin_dir()); }},
      {"fetch_manifest",            background, {{"url", S}}, [](const Args& a) { return reply(cmd::fetch_manifest(a.str("url"), {.stop = a.stop_token()})); }},
      {"download_file",             background, {{"url", S}, {"dest", S}, {"onProgress", Ch}}, download_file},
      {"mark_download_complete",    inline_,    {{"platform", S}}, [](const Args& a) { return reply(cmd::mark_download_complete(a.str("platform"))); }},
      {"check_download_complete",   inline_,    {{"platform", S}}, [](const Args& a) { return reply(cmd::check_download_complete(a.str("platform"))); }},
      {"verify_sha256",             inline_,    {{"path", S}, {"expectedHash", S}}, [](const Args& a) { return reply(cmd::verify_sha256(a.str("path"), a.str("expectedHash"))); }},
      {"delete_partial",            inline_,    {{"platform", S}}, [](const Args& a) { return reply(cmd::delete_partial(a.str("platform"))); }},
      // Runs in the background so that its records reach the page while it works; the call
      // still settles only after the extraction has finished.
      {"extract_archive",           background, {{"src", S}, {"dest", S}, {"onProgress", Ch}}, extract_archive},
      {"read_installed",            inline_,    {}, [](const Args&) { return reply(cmd::read_installed()); }},
      {"write_installed",           inline_,    {{"version", S}}, [](const Args& a) { return reply(cmd::write_installed(a.str("version"))); }},
      {"write_env_file",            inline_,    {{"anthropicKey", OptS}, {"openaiKey", OptS}, {"geminiKey", OptS}, {"groqKey", OptS}}, write_env_file},
      {"env_file_has_provider_key", inline_,    {}, [](const Args&) { return reply(cmd::env_file_has_provider_key()); }},
      {"env_file_location",         inline_,    {}, [](const Args&) { return reply(cmd::env_file_location()); }},
      {"playground_url",            inline_,    {}, [](const Args&) { return reply(cmd::playground_url()); }},
      {"create_app_bundle",         inline_,    {{"launcherPath", S}, {"version", S}}, [](const Args& a) { return reply(cmd::create_app_bundle(a.str("launcherPath"), a.str("version"))); }},
      // The Linux counterpart of the application bundle.
      {"create_desktop_entry",      inline_,    {{"launcherPath", S}, {"version", S}}, [](const Args& a) { return reply(cmd::create_desktop_entry(a.str("launcherPath"), a.str("version"))); }},
      {"launch_studio",             inline_,    {{"installDir", S}}, [](const Args& a) { return reply(cmd::launch_studio(a.str("installDir"), {.stop = a.stop_token()})); }},
      {"wait_for_services",         background, {{"onEvent", Ch}}, wait_for_services},
      {"extend_wait_deadline",      background, {}, extend_wait_deadline},
      {"check_running_processes",   inline_,    {}, [](const Args&) { return reply(cmd::check_running_processes()); }},
      {"stop_running_launcher",     background, {}, [](const Args& a) { return reply(cmd::stop_running_launcher({.stop = a.stop_token()})); }},
      {"exit_installer",            inline_,    {}, exit_installer},
      // The tool commands wait for child processes: each runs on its own thread, never the page's.
      {"prewarm_agent_sdk",         background, {{"installDir", S}}, prewarm_agent_sdk},
      {"ensure_claude_code",        background, {}, [](const Args& a) { return reply(cmd::ensure_claude_code({.stop = a.stop_token()})); }},
      {"ensure_agent_browser_chrome", background, {}, [](const Args& a) { return reply(cmd::ensure_agent_browser_chrome({.stop = a.stop_token()})); }},
      // clang-format on
  };
}

}  // namespace velmar
