#include "commands/installed_marker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fs.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
using testing::ScratchDir;

class marker : public ::testing::Test {
 protected:
  ScratchDir home;
  paths::Env source = fake_env({{"HOME", home.path().string()}});
  fs::path dir = home.path() / ".velmar" / "local";
  fs::path file = dir / ".installed";

  void put(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(file, std::ios::binary) << text;
  }
};

TEST_F(marker, missing_marker_reads_as_null_and_creates_nothing) {
  auto r = read_installed(source);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(home.path() / ".velmar"));
}

TEST_F(marker, malformed_marker_is_deleted) {
  for (const char* text :
       {"not json", R"({"version":"1.0.0"})", R"({"version":1,"installed_at":"x"})",
        R"(["1.0.0","x"])", R"({"version":"1","installed_at":"x"} trailing)",
        R"({"version":"1","version":"2","installed_at":"x"})"}) {
    SCOPED_TRACE(text);
    put(text);
    auto r = read_installed(source);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(marker, unreadable_marker_is_null_but_kept) {
  put("{\"version\":\"\xff\",\"installed_at\":\"x\"}");  // not UTF-8: left alone
  EXPECT_FALSE(read_installed(source)->has_value());
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
  fs::create_directories(file);  // a directory where the file should be
  EXPECT_FALSE(read_installed(source)->has_value());
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(marker, extra_key_is_ignored_and_not_written_back) {
  put(R"({"installed_at":"2025-03-07T14:05:09Z","extra":true,"version":"1.2.0"}  )"
      "\n");
  auto r = read_installed(source);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->installed_at, "2025-03-07T14:05:09Z");
  ASSERT_TRUE(write_installed("1.3.0", source, 0));
  EXPECT_EQ(fsx::read_file(file).value(),
            R"({"version":"1.3.0","installed_at":"1970-01-01T00:00:00Z"})");
}

TEST_F(marker, write_creates_the_directory_chain_and_round_trips_escapes) {
  const std::string version = "1.0 \"quoted\" \\ back\\slash";
  ASSERT_TRUE(write_installed(version, source, 951782400));
  EXPECT_FALSE(fs::exists(dir / ".installed.tmp"));
  auto r = read_installed(source);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, version);
  EXPECT_EQ((*r)->installed_at, "2000-02-29T00:00:00Z");
}

TEST_F(marker, write_failures_keep_the_existing_marker) {
  put(R"({"version":"1","installed_at":"x"})");
  fs::create_directories(dir / ".installed.tmp");  // the temp file cannot be opened for writing
  auto r = write_installed("2", source, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write tmp marker: ")) << r.error();
  EXPECT_EQ((*read_installed(source))->version, "1");
}

TEST_F(marker, parent_that_is_a_file_fails_creation) {
  fs::create_directories(home.path() / ".velmar");
  std::ofstream(home.path() / ".velmar" / "local") << "file";
  auto r = write_installed("2", source, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create .velmar/local dir: ")) << r.error();
}

TEST(marker_home, no_home_directory_is_an_error_for_both_commands) {
  auto none = fake_env({}, std::nullopt);
  EXPECT_EQ(read_installed(none).error(), "Could not determine home directory");
  EXPECT_EQ(write_installed("1", none, 0).error(), "Could not determine home directory");
}

TEST(marker_timestamp, formats_utc_dates) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {-5, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  {1709251199, "2024-02-29T23:59:59Z"},
      {1741356309, "2025-03-07T14:05:09Z"}, {1735689599, "2024-12-31T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
  };
  for (auto [secs, text] : cases) EXPECT_EQ(format_utc_timestamp(secs), text) << secs;
}

}  // namespace
}  // namespace velmar::commands
