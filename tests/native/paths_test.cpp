/*
 * Checks how the install, product and temporary folders are worked out from an environment that
 * each case supplies itself. fake_env takes the variables and, as an optional second argument, the
 * home folder the user database would give, so no case depends on the real user. The lookups
 * differ when no home is found: the strict ones return an error, while the lenient one goes to
 * /tmp. The platform identifier is checked at the end and uses none of this.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include "commands/platform.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using testing::fake_env;

struct HomeCase {
  const char* name;
  paths::Env source;
  Result<std::string> install;
  Result<std::string> bin;
};

TEST(paths, install_and_bin_dir_follow_the_home_rule) {
  const std::string bad = std::string("/home/\xff\xfe");
  // HOME wins over the user database unless it is empty; an empty value on either side counts as
  // missing. The last row does have a home, yet fails because the path built from it is not UTF-8.
  const HomeCase cases[] = {
      {"plain HOME", fake_env({{"HOME", "/Users/ann"}}, "/db"), "/Users/ann/.velmar/local",
       "/Users/ann/.velmar/local/bin"},
      {"trailing separator", fake_env({{"HOME", "/Users/ann/"}}), "/Users/ann/.velmar/local",
       "/Users/ann/.velmar/local/bin"},
      {"empty HOME falls back to the user database", fake_env({{"HOME", ""}}, "/home/db"),
       "/home/db/.velmar/local", "/home/db/.velmar/local/bin"},
      {"unset HOME uses the user database", fake_env({}, "/home/db"), "/home/db/.velmar/local",
       "/home/db/.velmar/local/bin"},
      {"no home at all", fake_env({}, std::nullopt), fail("Cannot resolve home directory"),
       fail("Cannot resolve home directory")},
      {"empty user-database entry", fake_env({{"HOME", ""}}, ""),
       fail("Cannot resolve home directory"), fail("Cannot resolve home directory")},
      {"home not UTF-8", fake_env({{"HOME", bad}}), fail("Install path is not valid UTF-8"),
       fail("Install path is not valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths::install_dir(c.source), c.install);
    EXPECT_EQ(paths::bin_dir(c.source), c.bin);
  }
}

TEST(paths, lenient_lookup_falls_back_to_tmp) {
  EXPECT_EQ(paths::lenient_install_dir(fake_env({}, std::nullopt)), "/tmp/.velmar/local");
  EXPECT_EQ(paths::lenient_install_dir(fake_env({{"HOME", "/h"}})), "/h/.velmar/local");
}

TEST(paths, product_file_lies_in_the_product_home) {
  EXPECT_EQ(paths::product_file(".env", fake_env({{"HOME", "/h"}})),
            std::filesystem::path("/h/.velmar/local/.env"));
  EXPECT_EQ(paths::product_file(".installed", fake_env({}, std::nullopt)),
            fail("Could not determine home directory"));
}

TEST(paths, velmar_home_dir_honours_launcher_home_override) {
  // Without a second argument `db` is nullopt, so a case has no home but the one it names.
  auto with = [](std::map<std::string, std::string> env, std::optional<std::string> db = {}) {
    return paths::velmar_home_dir(fake_env(std::move(env), std::move(db)));
  };
  EXPECT_EQ(with({{"HOME", "/h"}, {"VELMAR_LAUNCHER_HOME", "/opt/vs"}}).value(), "/opt/vs");
  EXPECT_EQ(with({{"HOME", "/h"}, {"VELMAR_LAUNCHER_HOME", ""}}).value(), "/h/.velmar/local");
  // An override that is not UTF-8 is passed over like an empty one, not reported as an error.
  EXPECT_EQ(with({{"HOME", "/h"}, {"VELMAR_LAUNCHER_HOME", "/opt/\xff"}}).value(),
            "/h/.velmar/local");
  EXPECT_EQ(with({}).error(), "could not resolve user home dir");
  EXPECT_EQ(with({{"VELMAR_LAUNCHER_HOME", "/opt/vs"}}).value(), "/opt/vs");
  // The strict lookup never looks at the override.
  EXPECT_EQ(paths::install_dir(fake_env({{"HOME", "/h"}, {"VELMAR_LAUNCHER_HOME", "/opt/vs"}})),
            "/h/.velmar/local");
}

TEST(paths, temp_dir_prefers_tmpdir) {
  EXPECT_EQ(paths::temp_dir(fake_env({{"TMPDIR", "/var/t/"}})), "/var/t/");
  EXPECT_EQ(paths::temp_dir(fake_env({{"TMPDIR", ""}})), "/tmp");
  EXPECT_EQ(paths::temp_dir(fake_env({})), "/tmp");
}

TEST(paths, utf8_validation_rejects_malformed_sequences) {
  EXPECT_TRUE(paths::is_valid_utf8("plain /ascii"));
  EXPECT_TRUE(paths::is_valid_utf8("Zoë/日本/😀"));
  // In order: a byte that UTF-8 does not use, a sequence cut short, an overlong "/", the surrogate
  // U+D800, and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(paths::is_valid_utf8(bad)) << bad;
}

TEST(platform, identifier_is_fixed_at_build_time) {
  // On a platform with no branch below, the one check left is that two calls agree.
  const std::string id = commands::current_platform();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(id, "linux-x64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(id, "linux-arm64");
#endif
  EXPECT_EQ(commands::current_platform(), id);
}

}  // namespace
}  // namespace velmar
