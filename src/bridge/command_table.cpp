// The page's command surface: one line per command, in the order of the command table.
// Commands are plain functions; this file only adapts decoded arguments and replies.
#include "bridge/command_table.hpp"

#include "commands/check_running.hpp"
#include "commands/create_app_bundle.hpp"
#include "commands/delete_partial.hpp"
#include "commands/delta_update.hpp"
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
#include "commands/rollback.hpp"
#include "commands/settle.hpp"
#include "commands/stop_running_launcher.hpp"
#include "commands/verify.hpp"
#include "commands/wait_health.hpp"
#include "support/install_lock.hpp"

namespace velmar {

using bridge::Args;
using bridge::Outcome;
using bridge::reply;
namespace cmd = commands;

namespace {

using Str = const std::string&;
using OptStr = const std::optional<std::string>&;

// The delta files a platform entry (as fetch_manifest answered it) names; empty fields, and so
// the full archive, when it names none or not in the expected shape.
commands::DeltaSource delta_source(const Json& entry) {
  commands::DeltaSource s;
  auto text = [](const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [](const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t{0};
  };
  if (!entry.is_object()) return s;
  s.archive_size = number(entry, "size");
  auto index = entry.find("index");
  auto pack = entry.find("pack");
  if (index == entry.end() || pack == entry.end() || !index->is_object() || !pack->is_object())
    return s;
  s.index_url = text(*index, "url");
  s.index_sha256 = text(*index, "sha256");
  s.index_size = number(*index, "size");
  s.pack_url = text(*pack, "url");
  s.pack_size = number(*pack, "size");
  return s;
}
template <class Record>
using Sink = const bridge::Sink<Record>&;

// A command that writes the installation (or the downloads it is made from) runs only while
// this process holds the per-user installer lock: it takes the lock when free, and fails with
// "Another installer is working (pid N)" when another process holds it, or with the reason
// when the lock cannot be taken at all.
bridge::Command locked(bridge::Command command,
                       install_lock::NoHome no_home = install_lock::NoHome::refuse) {
  command.body = [body = std::move(command.body), no_home](const Args& a) -> Outcome {
    if (auto held = install_lock::require(no_home); !held) return fail(held.error());
    return body(a);
  };
  return command;
}
// For the commands that write nothing but under the home: without one they fail with their own
// text.
constexpr auto kHomeOnly = install_lock::NoHome::command_fails;

}  // namespace

// Each row names its argument keys once, in the order of the body's typed parameters.
std::vector<bridge::Command> command_table(const TableOptions& options) {
  using bridge::row;
  constexpr auto inline_ = bridge::Runs::inline_;
  constexpr auto background = bridge::Runs::background;
  // The health wait and its extension share the handle of the running wait.
  auto slot = std::make_shared<cmd::DeadlineSlot>();
  return {
      // clang-format off
      row("current_platform",          inline_,    [](const Args&) { return reply(cmd::current_platform()); }),
      row("install_dir",               inline_,    [](const Args&) { return reply(cmd::install_dir()); }),
      row("bin_dir",                   inline_,    [](const Args&) { return reply(cmd::bin_dir()); }),
      row("fetch_manifest",            background, [](const Args& a, Str url) { return reply(cmd::fetch_manifest(url, {.stop = a.stop_token()})); }, "url"),
      locked(row("download_file",             background, [](const Args& a, Str url, Str dest, Sink<cmd::DownloadEvent> on_progress) {
            cmd::DownloadOptions options;  // named: GCC 12 warns falsely on a temporary here
            options.stop = a.stop_token();
            return reply(cmd::download_file(url, dest, on_progress, options)); }, "url", "dest", "onProgress")),
      // The update that fetches only changed files; it answers with a staged tree, or with
      // the reason the full archive is needed.
      locked(row("delta_update",              background, [](const Args& a, const Json& entry, Str dir, Sink<cmd::DeltaEvent> on_progress) {
            cmd::DeltaOptions options;
            options.stop = a.stop_token();
            return reply(cmd::delta_update(delta_source(entry), dir, on_progress, options)); }, "entry", "installDir", "onProgress")),
      locked(row("mark_download_complete",    inline_,    [](const Args&, Str platform) { return reply(cmd::mark_download_complete(platform)); }, "platform")),
      row("check_download_complete",   inline_,    [](const Args&, Str platform) { return reply(cmd::check_download_complete(platform)); }, "platform"),
      row("verify_sha256",             inline_,    [](const Args&, Str path, Str hash) { return reply(cmd::verify_sha256(path, hash)); }, "path", "expectedHash"),
      locked(row("delete_partial",            inline_,    [](const Args&, Str platform) { return reply(cmd::delete_partial(platform)); }, "platform")),
      // Runs in the background so that its records reach the page while it works; the call
      // still settles only after the extraction has finished.
      locked(row("extract_archive",           background, [](const Args& a, Str src, Str dest, OptStr version, Sink<cmd::ExtractEvent> on_progress) {
            return reply(cmd::extract_archive(src, dest, on_progress, {.stop = a.stop_token(), .version = version})); }, "src", "dest", "version", "onProgress")),
      locked(row("install_staged",            background, [](const Args& a, Str staged, Str dest, OptStr version, Sink<cmd::ExtractEvent> on_progress) {
            return reply(cmd::install_staged(staged, dest, on_progress, {.stop = a.stop_token(), .version = version})); }, "staged", "dest", "version", "onProgress")),
      // The lock for the whole run of a window: null when this process holds it, else the
      // text naming the installer that does.
      row("claim_install_lock",        inline_,    [](const Args&) -> Outcome {
            auto busy = install_lock::claim();
            if (!busy) return fail(busy.error());
            return *busy ? Json(install_lock::busy_text(**busy)) : Json(nullptr); }),
      // Before anything is read: what a killed run left half-done is finished or undone. It may
      // remove a partial tree: on a worker, never the page's thread.
      locked(row("settle_installation",       background, [](const Args& a) { return reply(cmd::settle_installation({.stop = a.stop_token()})); }), kHomeOnly),
      row("read_installed",            inline_,    [](const Args&) { return reply(cmd::read_installed()); }),
      row("launcher_installed",        inline_,    [](const Args&) { return reply(cmd::launcher_installed()); }),
      locked(row("write_installed",           inline_,    [](const Args&, Str version) { return reply(cmd::write_installed(version)); }, "version"), kHomeOnly),
      locked(row("write_env_file",            inline_,    [](const Args&, OptStr anthropic, OptStr openai, OptStr gemini, OptStr groq) {
            return reply(cmd::write_env_file({anthropic, openai, gemini, groq})); }, "anthropicKey", "openaiKey", "geminiKey", "groqKey"), kHomeOnly),
      row("env_file_has_provider_key", inline_,    [](const Args&) { return reply(cmd::env_file_has_provider_key()); }),
      row("env_file_location",         inline_,    [](const Args&) { return reply(cmd::env_file_location()); }),
      row("playground_url",            inline_,    [](const Args&) { return reply(cmd::playground_url()); }),
      locked(row("create_app_bundle",         inline_,    [](const Args&, Str launcher, Str version) { return reply(cmd::create_app_bundle(launcher, version)); }, "launcherPath", "version")),
      // The Linux counterpart of the application bundle.
      locked(row("create_desktop_entry",      inline_,    [](const Args&, Str launcher, Str version) { return reply(cmd::create_desktop_entry(launcher, version)); }, "launcherPath", "version")),
      row("launch_studio",             inline_,    [](const Args& a, Str dir) { return reply(cmd::launch_studio(dir, {.stop = a.stop_token()})); }, "installDir"),
      row("wait_for_services",         background, [slot, limits = options.wait_limits](const Args& a, Sink<cmd::HealthEvent> on_event) {
            return reply(cmd::wait_for_services(on_event, *slot, {.limits = limits, .stop = a.stop_token()})); }, "onEvent"),
      row("extend_wait_deadline",      background, [slot](const Args&) -> Outcome {
            auto seconds = cmd::extend_wait_deadline(*slot);
            return seconds ? Json(*seconds) : Json(nullptr); }),
      row("check_running_processes",   inline_,    [](const Args&) { return reply(cmd::check_running_processes()); }),
      row("stop_running_launcher",     background, [](const Args& a) { return reply(cmd::stop_running_launcher({.stop = a.stop_token()})); }),
      row("exit_installer",            inline_,    [](const Args&) -> Outcome { cmd::exit_installer(); return Json(nullptr); }),
      // The tool commands wait for child processes: each runs on its own thread, never the page's.
      locked(row("prewarm_agent_sdk",         background, [](const Args& a, Str dir) {
            auto broadcast = [&a](std::string_view line) {
              try {
                a.events().emit(cmd::kPrewarmEvent, Json(std::string(line)));
              } catch (...) {
                // A line that does not reach the page changes nothing about the pre-warm.
              }
            };
            return reply(cmd::prewarm_agent_sdk(dir, broadcast, {.stop = a.stop_token()})); }, "installDir")),
      row("ensure_claude_code",        background, [](const Args& a) { return reply(cmd::ensure_claude_code({.stop = a.stop_token()})); }),
      row("ensure_agent_browser_chrome", background, [](const Args& a) { return reply(cmd::ensure_agent_browser_chrome({.stop = a.stop_token()})); }),
      row("read_rollback",             inline_,    [](const Args& a) { return reply(cmd::read_rollback({.stop = a.stop_token()})); }),
      // Stops a running launcher first (up to its stop wait): on a worker, never the page's thread.
      locked(row("rollback",                  background, [](const Args& a, OptStr version) { return reply(cmd::rollback(version, {.stop = a.stop_token()})); }, "version"), kHomeOnly),
      locked(row("remove_replaced_version",   background, [](const Args& a) { return reply(cmd::remove_replaced_version({.stop = a.stop_token()})); }), kHomeOnly),
      // clang-format on
  };
}

}  // namespace velmar
