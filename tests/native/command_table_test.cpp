// The command surface the page relies on (the contract file both suites check), and the time limits
// the commands use by default.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "commands/download.hpp"
#include "commands/extract.hpp"
#include "commands/fetch_manifest.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/launcher_contract.hpp"

namespace velmar {
namespace {

using bridge::Arg;
using bridge::Runs;
using namespace std::chrono_literals;

// Spells each kind the way the contract file does, so a parameter list can be compared as plain
// strings. The switch has no default, which lets compiler warnings point at a kind added without a
// name here.
std::string_view kind_name(Arg kind) {
  switch (kind) {
    case Arg::string:
      return "string";
    case Arg::optional_string:
      return "optional_string";
    case Arg::string_list:
      return "string_list";
    case Arg::any:
      return "any";
    case Arg::channel:
      return "channel";
  }
  return "?";
}

// The page's tests check their calls against the same file.
TEST(command_table, is_the_contract_the_page_is_tested_against) {
  // The macro is a string literal joined to the path at compile time, so the test finds the file
  // from whatever directory it is run in.
  auto text = fsx::read_file(VELMAR_SOURCE_DIR "/page/src/contract.json");
  ASSERT_TRUE(text) << text.error();
  const Json contract = Json::parse(*text)["commands"];
  const auto table = command_table();
  // Stops here on a mismatch, because the loop uses one index for both lists and would run past
  // the end of the shorter one.
  ASSERT_EQ(table.size(), contract.size());
  // Entries are paired by position, so inserting or moving a command means the same change in the
  // contract file.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const bridge::Command& c = table[i];
    const Json& want = contract[i];
    SCOPED_TRACE(want["name"].get<std::string>());
    EXPECT_EQ(c.name, want["name"].get<std::string>()) << "out of contract order";
    EXPECT_EQ(c.runs == Runs::inline_ ? "inline" : "background", want["runs"].get<std::string>());
    std::map<std::string, std::string> params;
    // A map keeps one entry per key and would hide a repeated parameter; the flag from emplace is
    // false for the second one.
    for (const bridge::Param& p : c.params)
      EXPECT_TRUE(params.emplace(p.key, kind_name(p.kind)).second) << "twice: " << p.key;
    const auto declared = want["args"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(params, declared);
    EXPECT_TRUE(c.body) << "no body";
  }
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
  // Copied into a vector so the whole list compares in one step: five doubling delays, 1 to 16 s,
  // one for each of the five retries.
  EXPECT_EQ(std::vector<std::uint64_t>(commands::kRetryDelaysSecs.begin(),
                                       commands::kRetryDelaysSecs.end()),
            (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));

  const commands::ExtractLimits extract;
  EXPECT_EQ(extract.progress_interval, 200ms);
  EXPECT_EQ(extract.stop_wait, 35s);
  EXPECT_EQ(extract.stop_poll, 250ms);
  EXPECT_EQ(extract.disk_floor, 64u * 1024 * 1024);
  // The launcher's own constants are pinned beside the extract defaults of 35 s and 250 ms, so
  // changing one pair alone fails here.
  EXPECT_EQ(launcher::kStopWait, 35s);
  EXPECT_EQ(launcher::kStopPoll, 250ms);
}

}  // namespace
}  // namespace velmar
