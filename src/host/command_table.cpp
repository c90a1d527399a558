// The page's command surface: one line per command, in the order of the command table.
// Commands are plain functions; this file only adapts JSON arguments and replies.
#include "host/command_table.hpp"

#include "commands/create_app_bundle.hpp"
#include "commands/delete_partial.hpp"
#include "commands/download.hpp"
#include "commands/download_checkpoint.hpp"
#include "commands/env_file.hpp"
#include "commands/extract.hpp"
#include "commands/fetch_manifest.hpp"
#include "commands/installed_marker.hpp"
#include "commands/platform.hpp"
#include "commands/verify.hpp"

namespace velmar {

using bridge::Arg;
using bridge::Args;
using bridge::reply;
using bridge::Runs;
namespace cmd = commands;

// Each row gives a command's name, how it runs, its arguments with their kinds, and a handler that
// fetches those arguments and passes the result to reply. The handler looks arguments up by the
// same text the row declares, so a renamed argument has to change in both places. The three
// background rows hand the stop token on, so that a long fetch, download or extraction can be told
// to stop; the inline rows take none.
std::vector<bridge::Command> command_table() {
  // Short names for the two commonest argument kinds keep a row on one line.
  constexpr auto S = Arg::string;
  constexpr auto Ch = Arg::channel;
  (void)Ch;
  // In download_file the progress lambda holds its own copy of the channel handle, turns each
  // event into Json and sends it. current_platform and check_download_complete return plain
  // values, so their rows wrap them in a Result before reply. write_env_file fills its aggregate
  // by position: anthropic, openai, gemini, groq. Swapping two of these would put a key in another
  // provider's field without a compile error.
  return {
      // clang-format off
      {"current_platform", Runs::inline_, {}, [](const Args&) { return reply(Result<std::string>(cmd::current_platform())); }},
      {"install_dir", Runs::inline_, {}, [](const Args&) { return reply(cmd::install_dir()); }},
      {"bin_dir", Runs::inline_, {}, [](const Args&) { return reply(cmd::bin_dir()); }},
      {"fetch_manifest", Runs::background, {{"url", S}}, [](const Args& a) { return reply(cmd::fetch_manifest(a.str("url"), a.stop_token())); }},
      {"download_file", Runs::background, {{"url", S}, {"dest", S}, {"onProgress", Ch}}, [](const Args& a) { return reply(cmd::download_file(a.str("url"), a.str("dest"), [ch = a.channel("onProgress")](const cmd::DownloadEvent& e) { ch->send(Json(e)); }, a.stop_token())); }},
      {"mark_download_complete", Runs::inline_, {{"platform", S}}, [](const Args& a) { return reply(cmd::mark_download_complete(a.str("platform"))); }},
      {"check_download_complete", Runs::inline_, {{"platform", S}}, [](const Args& a) { return reply(Result<bool>(cmd::check_download_complete(a.str("platform")))); }},
      {"verify_sha256", Runs::inline_, {{"path", S}, {"expectedHash", S}}, [](const Args& a) { return reply(cmd::verify_sha256(a.str("path"), a.str("expectedHash"))); }},
      {"delete_partial", Runs::inline_, {{"platform", S}}, [](const Args& a) { return reply(cmd::delete_partial(a.str("platform"))); }},
      {"extract_archive", Runs::background, {{"src", S}, {"dest", S}, {"onProgress", Ch}}, [](const Args& a) { return reply(cmd::extract_archive(a.str("src"), a.str("dest"), [ch = a.channel("onProgress")](const cmd::ExtractEvent& e) { ch->send(Json(e)); }, {.stop = a.stop_token()})); }},
      {"read_installed", Runs::inline_, {}, [](const Args&) { return reply(cmd::read_installed()); }},
      {"write_installed", Runs::inline_, {{"version", S}}, [](const Args& a) { return reply(cmd::write_installed(a.str("version"))); }},
      {"write_env_file", Runs::inline_, {{"anthropicKey", Arg::optional_string}, {"openaiKey", Arg::optional_string}, {"geminiKey", Arg::optional_string}, {"groqKey", Arg::optional_string}}, [](const Args& a) { return reply(cmd::write_env_file({a.opt_str("anthropicKey"), a.opt_str("openaiKey"), a.opt_str("geminiKey"), a.opt_str("groqKey")})); }},
      {"env_file_has_provider_key", Runs::inline_, {}, [](const Args&) { return reply(cmd::env_file_has_provider_key()); }},
      {"env_file_location", Runs::inline_, {}, [](const Args&) { return reply(cmd::env_file_location()); }},
      {"playground_url", Runs::inline_, {}, [](const Args&) { return reply(cmd::playground_url()); }},
      {"create_app_bundle", Runs::inline_, {{"launcherPath", S}, {"version", S}}, [](const Args& a) { return reply(cmd::create_app_bundle(a.str("launcherPath"), a.str("version"))); }},
      // clang-format on
  };
}

}  // namespace velmar
