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

}  // namespace
}  // namespace velmar
