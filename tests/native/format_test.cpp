// Sizes in native messages read as the page writes them: both sides check one table.
#include "support/format.hpp"

#include <gtest/gtest.h>

#include "support/fs.hpp"
#include "support/json.hpp"

namespace velmar {
namespace {

TEST(format, bytes_agree_with_the_pages_table) {
  auto text = fsx::read_file(VELMAR_SOURCE_DIR "/page/tests/formatBytes.cases.json");
  ASSERT_TRUE(text) << text.error();
  const Json cases = Json::parse(*text).at("cases");
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    const auto n = c.at(0).get<std::uint64_t>();
    SCOPED_TRACE(n);
    EXPECT_EQ(format::bytes(n), c.at(1).get<std::string>());
  }
  // Past what the page's numbers hold exactly, nothing overflows.
  EXPECT_EQ(format::bytes(UINT64_MAX), "17179869184.00 GB");
}

TEST(format, utc_timestamps_count_leap_years_clamp_before_the_epoch_and_reach_any_year) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1741356309, "2025-03-07T14:05:09Z"},
      {1735689599, "2024-12-31T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      // Any value is written at the same cost, the largest included.
      {INT64_MAX, "292277026596-12-04T15:30:07Z"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(format::utc_timestamp(secs), text) << secs;
}

}  // namespace
}  // namespace velmar
