#include "support/user_files.hpp"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(user_files, names_of_the_users_own_files) {
  for (const char* yes :
       {".env", ".installed", "velmar.yml", "velmar.yml.bak.1700000000", "velmar.yml.bak."})
    EXPECT_TRUE(user_files::is_user_file(yes)) << yes;
  for (const char* no : {".env.bak", "velmar.yml.bak", "velmar.yaml", "logs", "velmar.yml~"})
    EXPECT_FALSE(user_files::is_user_file(no)) << no;
}

TEST(user_files, top_level_names_an_archive_may_fill) {
  using user_files::TopLevel;
  struct Case {
    const char* name;
    TopLevel kind;
  };
  const Case cases[] = {
      {"pids", TopLevel::never},
      {".env", TopLevel::regular_only},
      {".installed", TopLevel::regular_only},
      {".installed.tmp", TopLevel::regular_only},
      {"velmar.yml", TopLevel::regular_only},
      {"velmar.yml.bak.1700000000", TopLevel::regular_only},
      // The temporary siblings through which the user's files are replaced.
      {"..env.tmp-0123456789abcdef", TopLevel::regular_only},
      {".velmar.yml.tmp-0123456789abcdef", TopLevel::regular_only},
      {".velmar.yml.bak.1.tmp-0123456789abcdef", TopLevel::regular_only},
      {"..env.tmp-", TopLevel::regular_only},
      {"..installed.tmp-0123456789abcdef", TopLevel::regular_only},
      {".env.tmp-0123456789abcdef", TopLevel::any},
      {"bin", TopLevel::any},
      {"pids.txt", TopLevel::any},
      {".env.bak", TopLevel::any},
      {".logs.tmp-0123", TopLevel::any},
      {"env.tmp-0123", TopLevel::any},
      {".tmp-", TopLevel::any},
      {"PIDS", TopLevel::any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_files::top_level_kind(c.name), c.kind);
  }
}

TEST(user_files, env_merge_appends_only_keys_the_newer_copy_lacks) {
  struct Case {
    const char* name;
    std::string newer, older;
    std::optional<std::string> merged;
  };
  const Case cases[] = {
      {"newer wins, older-only keys appended in order", "A=new\nC=3\n", "# c\nA=old\nB=2\nD=4\n",
       "A=new\nC=3\nB=2\nD=4\n"},
      {"nothing to add", "A=1\r\nB=2", "B=9\n# only a comment\nnot an entry\n=no key\n",
       std::nullopt},
      {"newer bytes kept, line feed added before appending", "  A = x \r\n#B=1\nlast", "B=2\r\n",
       "  A = x \r\n#B=1\nlast\nB=2\n"},
      {"key trimmed, value verbatim, last duplicate wins", "", " K = v1 \nK= v2 \n", "K= v2 \n"},
      {"commented key is not an entry", "# A=1\n", "A=2\n", "# A=1\nA=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_files::merge_env(c.newer, c.older), c.merged);
  }
}

TEST(user_files, config_merge_by_top_level_key) {
  auto merged = user_files::merge_config("models:\n  labels: a\nversion: \"1.0\"\n",
                                         "version: 2\nworkspace: {name: w}\nflag: true\n");
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged,
            std::optional<std::string>(
                "models:\n  labels: a\nversion: \"1.0\"\nworkspace:\n  name: w\nflag: true\n"));
  EXPECT_EQ(user_files::merge_config("a: 1\n", "a: 2\n").value(), std::nullopt);
  for (const char* bad : {"", "just text", "- a\n- b\n", "a: [\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(user_files::merge_config(bad, "a: 1\n").has_value());
    EXPECT_FALSE(user_files::merge_config("a: 1\n", bad).has_value());
  }
}

TEST(user_files, config_merge_keeps_anchors_even_a_node_that_contains_itself) {
  // A recursive writer would never finish this document.
  auto merged = user_files::merge_config("a: 1\n", "loop: &x [1, *x]\nb: *x\n");
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, std::optional<std::string>("a: 1\nloop: &1\n  - 1\n  - *1\nb: *1\n"));
}

}  // namespace
}  // namespace velmar
