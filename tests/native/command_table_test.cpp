// The command surface the page relies on, and the time limits the commands use by default.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "commands/download.hpp"
#include "commands/extract.hpp"
#include "commands/fetch_manifest.hpp"
#include "support/launcher_contract.hpp"

namespace velmar {
namespace {

using bridge::Arg;
using bridge::Runs;
using namespace std::chrono_literals;

struct Row {
  std::string_view name;
  Runs runs;
  std::vector<bridge::Param> params;
};

// Every command the page may call, in table order: how it runs and the arguments the page
// passes (the deadline slot is handed over by the host, never passed).
const std::vector<Row>& command_surface() {
  constexpr auto inline_ = Runs::inline_;
  constexpr auto background = Runs::background;
  constexpr auto S = Arg::string;
  constexpr auto OptS = Arg::optional_string;
  constexpr auto Ch = Arg::channel;
  static const std::vector<Row> rows = {
      // clang-format off
      {"current_platform",            inline_,    {}},
      {"install_dir",                 inline_,    {}},
      {"bin_dir",                     inline_,    {}},
      {"fetch_manifest",              background, {{"url", S}}},
      {"download_file",               background, {{"url", S}, {"dest", S}, {"onProgress", Ch}}},
      {"mark_download_complete",      inline_,    {{"platform", S}}},
      {"check_download_complete",     inline_,    {{"platform", S}}},
      {"verify_sha256",               inline_,    {{"path", S}, {"expectedHash", S}}},
      {"delete_partial",              inline_,    {{"platform", S}}},
      // Runs in the background, not inline, so that its progress records reach the page
      // while it works; the call still settles only once the extraction has finished, which
      // is all the page can see of the difference.
      {"extract_archive",             background, {{"src", S}, {"dest", S}, {"onProgress", Ch}}},
      {"read_installed",              inline_,    {}},
      {"write_installed",             inline_,    {{"version", S}}},
      {"write_env_file",              inline_,    {{"anthropicKey", OptS}, {"openaiKey", OptS}, {"geminiKey", OptS}, {"groqKey", OptS}}},
      {"env_file_has_provider_key",   inline_,    {}},
      {"env_file_location",           inline_,    {}},
      {"playground_url",              inline_,    {}},
      {"create_app_bundle",           inline_,    {{"launcherPath", S}, {"version", S}}},
      // Ours, beyond the page's original surface: the Linux counterpart of the bundle.
      {"create_desktop_entry",        inline_,    {{"launcherPath", S}, {"version", S}}},
      {"launch_studio",               inline_,    {{"installDir", S}}},
      {"wait_for_services",           background, {{"onEvent", Ch}}},
      {"extend_wait_deadline",        background, {}},
      {"check_running_processes",     inline_,    {}},
      {"stop_running_launcher",       background, {}},
      {"exit_installer",              inline_,    {}},
      {"prewarm_agent_sdk",           background, {{"installDir", S}}},
      {"ensure_claude_code",          background, {}},
      {"ensure_agent_browser_chrome", background, {}},
      // clang-format on
  };
  return rows;
}

TEST(command_table, matches_the_command_surface_the_page_relies_on) {
  const auto& rows = command_surface();
  const auto registered = command_table();
  size_t last_row = 0;
  for (const bridge::Command& c : registered) {
    SCOPED_TRACE(std::string(c.name));
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == c.name; });
    ASSERT_NE(row, rows.end()) << "not a command of the page's surface";
    const auto index = static_cast<size_t>(row - rows.begin());
    EXPECT_GE(index, last_row) << "out of table order";
    last_row = index;
    EXPECT_EQ(c.runs, row->runs) << "runs " << (c.runs == Runs::inline_ ? "inline" : "background");
    EXPECT_EQ(c.params, row->params) << "arguments differ";
    EXPECT_TRUE(c.body) << "no body";
  }
  for (const Row& row : rows)
    EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                            [&](const bridge::Command& c) { return c.name == row.name; }))
        << row.name << " is not registered";
}

TEST(command_table, production_limits_are_the_specified_values) {
  const commands::ManifestLimits manifest;
  EXPECT_EQ(manifest.total, 10s);

  const commands::DownloadLimits download;
  EXPECT_EQ(download.attempt, 600s);
  EXPECT_EQ(download.stall, 30s);
  EXPECT_EQ(download.progress_interval, 500ms);
  EXPECT_EQ(download.pause_unit, 1s);
  EXPECT_EQ(download.retry_after_cap_secs, 60u);
  EXPECT_EQ(commands::kDiskSpaceMargin, 64u << 20);
  EXPECT_EQ(commands::kDownloadRetries, 5u);
  EXPECT_EQ(std::vector<std::uint64_t>(commands::kRetryDelaysSecs.begin(),
                                       commands::kRetryDelaysSecs.end()),
            (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));

  const commands::ExtractLimits extract;
  EXPECT_EQ(extract.progress_interval, 200ms);
  EXPECT_EQ(extract.stop_wait, 35s);
  EXPECT_EQ(extract.stop_poll, 250ms);
  EXPECT_EQ(extract.disk_floor, 64u * 1024 * 1024);
  EXPECT_EQ(launcher::kStopWait, 35s);
  EXPECT_EQ(launcher::kStopPoll, 250ms);
}

}  // namespace
}  // namespace velmar
