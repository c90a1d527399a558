/*
 * Checks how the files a user owns in an installation are recognised, merged, carried over and
 * backed up. The first tests pass plain names and text to the functions and compare the answers.
 * The later ones lay out a backup and an install directory in a scratch home, make one call and
 * then compare what both directories hold, links included. One test runs a whole extraction over
 * an old installation, captures the user's files before it and expects the same ones after it.
 */
#include "support/user_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "commands/env_file.hpp"
#include "extract_fixtures.hpp"
#include "planted.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::Planted;
using testing::read_bytes;
using testing::write_bytes;

TEST(user_files, names_of_the_users_own_files) {
  // The backup rule is a prefix that includes the last dot: "velmar.yml.bak." counts with nothing
  // after it, while "velmar.yml.bak" in the next list does not.
  for (const char* yes : {".env", ".installed", ".manifest-timestamp", "velmar.yml",
                          "velmar.yml.bak.1700000000", "velmar.yml.bak."})
    EXPECT_TRUE(user_files::is_user_file(yes)) << yes;
  for (const char* no : {".env.bak", "velmar.yml.bak", "velmar.yaml", "logs", "velmar.yml~"})
    EXPECT_FALSE(user_files::is_user_file(no)) << no;
}

TEST(user_files, top_level_names_an_archive_may_fill) {
  using user_files::TopLevel;
  // One top-level name and the answer expected for it; the name also labels a failure through
  // SCOPED_TRACE.
  struct Case {
    const char* name;
    TopLevel kind;
  };
  // A temporary sibling is a dot, the user file's name, then ".tmp-". For .env that gives
  // "..env.tmp-" with two dots, so ".env.tmp-" belongs to a file called "env" and is unrestricted.
  // Matching is by whole name and by case: "pids.txt" and "PIDS" are not "pids".
  const Case cases[] = {
      {"pids", TopLevel::never},
      {".env", TopLevel::regular_only},
      {".installed", TopLevel::never},  // the installer's own record, never a release's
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
    // Empty when the older copy adds nothing, which tells the caller that the newer text can stay
    // as it is.
    std::optional<std::string> merged;
  };
  // In the first case A is in both copies, so its new value stays, and B and D follow in the older
  // file's order. Appended lines end in a plain line feed even where the older copy had CR LF. In
  // the fourth case both lines have the key K once blanks are trimmed; the later one wins and the
  // blanks around its value survive.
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
  // Both texts have `version`, so the newer "1.0" stays with its quotes and the older 2 is
  // dropped. `workspace` and `flag` are missing from the newer text and are appended, the flow
  // mapping rewritten in block style.
  auto merged = user_files::merge_config("models:\n  labels: a\nversion: \"1.0\"\n",
                                         "version: 2\nworkspace: {name: w}\nflag: true\n");
  ASSERT_TRUE(merged.has_value());
  // There are two layers: the outer result says whether both texts could be merged, the inner
  // optional whether anything was added.
  EXPECT_EQ(*merged,
            std::optional<std::string>(
                "models:\n  labels: a\nversion: \"1.0\"\nworkspace:\n  name: w\nflag: true\n"));
  // A shared key with a different value is no addition, so the merge succeeds with an empty
  // optional.
  EXPECT_EQ(user_files::merge_config("a: 1\n", "a: 2\n").value(), std::nullopt);
  // A scalar, a sequence and broken YAML have no top-level keys to merge by. Each is tried as the
  // newer and as the older text, since both sides must be checked.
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
  // The anchor is renumbered from x to 1, and both aliases still point at it, so the loop is
  // written once and never expanded.
  EXPECT_EQ(*merged, std::optional<std::string>("a: 1\nloop: &1\n  - 1\n  - *1\nb: *1\n"));
}

// The previous installation's links at .env and velmar.yml, as the extraction meets them.
TEST(user_files, the_users_links_are_carried_over_as_the_same_links) {
  // `make` prepares one situation before the call; the two strings then say where the entry named
  // `at` must end up.
  struct Case {
    const char* name;
    const char* at;
    std::function<void(const fs::path& backup, const fs::path& install, const fs::path& mine)> make;
    std::string in_install;  // describe() of the install directory's entry afterwards
    std::string in_backup;   // and of the backup's
  };
  const std::string mine_text = "OPENAI_API_KEY=sk-mine\n";
  const Case cases[] = {
      {"a link to the user's file elsewhere", ".env",
       [](const fs::path& b, const fs::path&, const fs::path& mine) {
         fs::create_symlink(mine, b / ".env");
       },
       "link <mine>", "missing"},
      {"a relative link", "velmar.yml",
       [](const fs::path& b, const fs::path&, const fs::path&) {
         // Backup and install directory are both direct children of .velmar, so this relative
         // target leads to the same file from either one.
         fs::create_symlink("../../dotfiles/mine", b / "velmar.yml");
       },
       "link ../../dotfiles/mine", "missing"},
      {"a link to a file inside the previous installation", ".env",
       [](const fs::path& b, const fs::path&, const fs::path&) {
         // The link's target lives inside the backup, so the link would be useless elsewhere. The
         // backup's entry becomes a regular file with the target's bytes and mode instead; 416 is
         // 0640 in decimal.
         write_bytes(b / "keys/env", "KEY=inside\n");
         fs::permissions(b / "keys/env", fs::perms(0640));
         fs::create_symlink("keys/env", b / ".env");
       },
       "missing", "file 416 KEY=inside\n"},
      {"the new installation has the name", "velmar.yml",
       [](const fs::path& b, const fs::path& i, const fs::path& mine) {
         // A name the new installation already has is left alone, and the link stays in the
         // backup.
         fs::create_symlink(mine, b / "velmar.yml");
         write_bytes(i / "velmar.yml", "shipped: 1\n");
       },
       "file 420 shipped: 1\n", "link <mine>"},
      {"a link at the installed marker", ".installed",
       [](const fs::path& b, const fs::path&, const fs::path& mine) {
         // .installed counts as a user file by name, yet a link there is not carried over.
         fs::create_symlink(mine, b / ".installed");
       },
       "missing", "link <mine>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir home;
    const fs::path backup = home / ".velmar/local.bak", install = home / ".velmar/local";
    const fs::path mine = home / "dotfiles/mine";
    write_bytes(mine, mine_text);
    fs::create_directories(backup);
    fs::create_directories(install);
    c.make(backup, install, mine);
    // The scratch path is known only at run time, so the table writes <mine>, six characters, and
    // this puts the real path in its place.
    auto shown = [&](std::string text) {
      if (auto at = text.find("<mine>"); at != std::string::npos)
        text.replace(at, 6, mine.string());
      return text;
    };
    ASSERT_TRUE(user_files::carry_over_links(backup, install));
    EXPECT_EQ(describe(install / c.at), shown(c.in_install));
    EXPECT_EQ(describe(backup / c.at), shown(c.in_backup));
    // Carrying a link over must not touch the file it points to, in any of the cases.
    EXPECT_EQ(read_bytes(mine), mine_text);
  }
}

TEST(user_files, links_that_are_not_the_users_stay_behind) {
  for (Planted what : {Planted::dangling_link, Planted::link_to_fifo, Planted::foreign_link,
                       Planted::link_to_foreign_file}) {
    SCOPED_TRACE(testing::planted_name(what));
    testing::ScratchDir home;
    const fs::path backup = home / ".velmar/local.bak", install = home / ".velmar/local";
    fs::create_directories(install);
    auto planted = testing::plant(what, backup / ".env", home / "outside", "KEY=outside\n");
    // A kind that could not be set up is skipped, not failed.
    if (!planted) continue;
    // Taken before the call, so the later comparison shows that the rejected link was left exactly
    // as it was.
    const std::string before = describe(backup / ".env");
    ASSERT_TRUE(user_files::carry_over_links(backup, install));
    EXPECT_EQ(describe(install / ".env"), "missing");
    EXPECT_EQ(describe(backup / ".env"), before);
    EXPECT_EQ(read_bytes(home / "outside"), "KEY=outside\n");
  }
}

// An update, and one after a killed run, keep the user's links; the wizard then writes
// through them.
TEST(user_files, an_update_keeps_the_users_links) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after a killed run" : "an ordinary update");
    testing::extract::Install s;
    s.old_installation();
    const fs::path dotfiles = s.home / "dotfiles";
    write_bytes(dotfiles / "env", "OPENAI_API_KEY=sk-mine\n");
    write_bytes(dotfiles / "velmar.yml", "mine: 1\n");
    // The regular files must go first, because create_symlink fails on a name that exists.
    fs::remove(s.install / ".env");
    fs::remove(s.install / "velmar.yml");
    fs::create_symlink(dotfiles / "env", s.install / ".env");
    fs::create_symlink("../../dotfiles/velmar.yml", s.install / "velmar.yml");
    const auto user = s.user_files();
    if (killed) {
      // The state a killed run leaves: the old installation already renamed to the backup, and a
      // new directory with one file in it.
      fs::rename(s.install, s.backup);
      write_bytes(s.install / "bin/partial", "x");
    }
    ASSERT_EQ(testing::extract::outcome(s.extract(s.tar("r.tar.gz", testing::extract::kRelease))),
              "");
    EXPECT_EQ(s.user_files(), user);
    EXPECT_FALSE(fs::exists(s.backup));
    EXPECT_EQ(read_bytes(dotfiles / "env"), "OPENAI_API_KEY=sk-mine\n");

    // Writes through the link at .env. The links compare equal afterwards although the text behind
    // them has grown.
    auto written = commands::write_env_file({.groq = "gsk-new"}, {.env = s.env()});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(s.user_files(), user);
    // Compares only the start: the user's line must stay first, with the new key right after it.
    EXPECT_TRUE(
        read_bytes(dotfiles / "env").starts_with("OPENAI_API_KEY=sk-mine\nGROQ_API_KEY=gsk-new\n"));
    EXPECT_TRUE(read_bytes(dotfiles / "velmar.yml").starts_with("mine: 1\nmodels:\n"));
  }
}

// A configuration set aside never takes the name of an earlier backup.
TEST(user_files, config_backups_count_up_to_a_free_name) {
  testing::ScratchDir dir;
  write_bytes(dir / "velmar.yml.bak.10", "first");
  fs::create_directories(dir / "velmar.yml.bak.11");
  // The link's target does not exist, so a check that follows links would take this name for free.
  fs::create_symlink("nowhere", dir / "velmar.yml.bak.12");

  write_bytes(dir / "velmar.yml", "moved");
  // The search starts at suffix 10; a file, a directory and a link occupy 10 to 12, so 13 is the
  // first free name.
  auto moved = user_files::set_config_aside(dir / "velmar.yml", dir.path(), 10);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir / "velmar.yml.bak.13");
  EXPECT_EQ(read_bytes(*moved), "moved");
  EXPECT_FALSE(fs::exists(dir / "velmar.yml"));

  // Takes text instead of a file and must skip 13 as well, now that the move above has used it.
  auto copied = user_files::write_config_backup("copied", dir.path(), 10, 0640);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, dir / "velmar.yml.bak.14");
  EXPECT_EQ(describe(*copied), "file 416 copied");

  EXPECT_EQ(read_bytes(dir / "velmar.yml.bak.10"), "first");
  EXPECT_EQ(describe(dir / "velmar.yml.bak.12"), "link nowhere");
  // Had suffix 12 been opened for writing, the bytes would have gone through the link and created
  // this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Nothing to move: the system's text, and no name is taken.
  EXPECT_FALSE(user_files::set_config_aside(dir / "velmar.yml", dir.path(), 10));
  EXPECT_FALSE(fs::exists(dir / "velmar.yml.bak.15"));
}

}  // namespace
}  // namespace velmar
