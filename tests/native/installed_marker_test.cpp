#include "commands/installed_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "bounded_child.hpp"
#include "planted.hpp"
#include "support/fs.hpp"
#include "support/install_lock.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
using testing::Planted;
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
  auto r = read_installed({.env = source});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(home.path() / ".velmar"));
}

TEST_F(marker, malformed_marker_is_deleted_by_a_holder_of_the_lock_only) {
  // Without the lock the marker may be another installer's, written a moment ago: kept.
  install_lock::release_claim();
  put("not json");
  EXPECT_FALSE(read_installed({.env = source})->has_value());
  EXPECT_TRUE(fs::exists(file));

  ASSERT_TRUE(install_lock::claim(source));
  for (const char* text :
       {"not json", R"({"version":"1.0.0"})", R"({"version":1,"installed_at":"x"})",
        R"(["1.0.0","x"])", R"({"version":"1","installed_at":"x"} trailing)",
        R"({"version":"1","version":"2","installed_at":"x"})", R"({"":1,"":2})",
        R"({"version":"1","installed_at":"x","":1,"":2})"}) {
    SCOPED_TRACE(text);
    put(text);
    auto r = read_installed({.env = source});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(file));
  }
  install_lock::release_claim();
}

TEST_F(marker, unreadable_marker_is_null_but_kept) {
  put("{\"version\":\"\xff\",\"installed_at\":\"x\"}");  // not UTF-8: left alone
  EXPECT_FALSE(read_installed({.env = source})->has_value());
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
  fs::create_directories(file);  // a directory where the file should be
  EXPECT_FALSE(read_installed({.env = source})->has_value());
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(marker, extra_key_is_ignored_and_not_written_back) {
  put(R"({"installed_at":"2025-03-07T14:05:09Z","extra":true,"version":"1.2.0"}  )"
      "\n");
  auto r = read_installed({.env = source});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->installed_at, "2025-03-07T14:05:09Z");
  ASSERT_TRUE(write_installed("1.3.0", {.env = source, .now_secs = 0}));
  EXPECT_EQ(fsx::read_file(file).value(),
            R"({"version":"1.3.0","installed_at":"1970-01-01T00:00:00Z"})");
}

TEST_F(marker, write_creates_the_directory_chain_and_round_trips_escapes) {
  const std::string version = "1.0 \"quoted\" \\ back\\slash";
  ASSERT_TRUE(write_installed(version, {.env = source, .now_secs = 951782400}));
  EXPECT_FALSE(fs::exists(dir / ".installed.tmp"));
  auto r = read_installed({.env = source});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, version);
  EXPECT_EQ((*r)->installed_at, "2000-02-29T00:00:00Z");
}

TEST_F(marker, the_marker_gets_the_default_permissions) {
  mode_t old_mask = ::umask(027);
  auto r = write_installed("1", {.env = source, .now_secs = 0});
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
}

TEST_F(marker, write_failures_keep_the_existing_marker) {
  put(R"({"version":"1","installed_at":"x"})");
  fs::create_directories(dir / ".installed.tmp");  // the temp file cannot be opened for writing
  auto r = write_installed("2", {.env = source, .now_secs = 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write tmp marker: ")) << r.error();
  EXPECT_EQ((*read_installed({.env = source}))->version, "1");
}

TEST_F(marker, parent_that_is_a_file_fails_creation) {
  fs::create_directories(home.path() / ".velmar");
  std::ofstream(home.path() / ".velmar" / "local") << "file";
  auto r = write_installed("2", {.env = source, .now_secs = 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create .velmar/local dir: ")) << r.error();
}

// JSON nested far deeper than any marker is refused before a tree is built (building and
// freeing one recurses once per level), so the marker is malformed rather than a crash.
TEST_F(marker, deeply_nested_marker_is_malformed_not_a_crash) {
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(,"version":"1","installed_at":"x"})";
  put(deep);
  ASSERT_TRUE(install_lock::claim(source));  // a holder of the lock discards it
  auto r = read_installed({.env = source});
  install_lock::release_claim();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(file));

  // Moderate nesting in a key the reader ignores is fine.
  put(R"({"x":)" + std::string(100, '[') + std::string(100, ']') +
      R"(,"version":"1","installed_at":"x"})");
  r = read_installed({.env = source});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1");
}

// A file over 1 MiB is not read: the marker is unusable but not ours to delete.
TEST_F(marker, oversized_marker_is_null_but_kept) {
  put(R"({"version":"1","installed_at":"x"})");
  fs::resize_file(file, 1024 * 1024 + 1);
  EXPECT_FALSE(read_installed({.env = source})->has_value());
  EXPECT_EQ(fs::file_size(file), 1024u * 1024u + 1u);
}

// Each call runs in a child with a time limit: one that blocks on a FIFO or reads a device
// without end fails its row instead of hanging the test.
std::string bounded_read(const paths::Env& source) {
  auto answer = testing::run_in_child([&] {
    auto r = read_installed({.env = source});
    if (!r) return "err:" + r.error();
    return *r ? "marker:" + (*r)->version : std::string("null");
  });
  return answer.value_or("<no answer in time>");
}
std::string bounded_write(const paths::Env& source) {
  auto answer = testing::run_in_child([&] {
    auto r = write_installed("2.0", {.env = source, .now_secs = 0});
    return r ? std::string("ok") : "err:" + r.error();
  });
  return answer.value_or("<no answer in time>");
}

// Whatever an archive or another user left at the marker's names, the marker is read only
// from a regular file reached without a link, and written by replacing the name, so nothing
// outside the install directory is read, overwritten or created.
TEST_F(marker, links_and_special_files_at_the_marker_names) {
  const fs::path outside = home.path() / "outside.json";
  const std::string outside_text = R"({"version":"9","installed_at":"x"})";
  const std::string written = R"({"version":"2.0","installed_at":"1970-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    const char* at;
    Planted what;
    const char* read_answer;  // nullptr: read_installed is not run for this row
  };
  const Case cases[] = {
      {"marker is a link", ".installed", Planted::link, "null"},
      {"marker is a dangling link", ".installed", Planted::dangling_link, "null"},
      {"marker is a FIFO", ".installed", Planted::fifo, "null"},
      {"marker is a device", ".installed", Planted::device, "null"},
      {"marker is a hard link", ".installed", Planted::hard_link, "marker:9"},
      {"temporary name is a link", ".installed.tmp", Planted::link, nullptr},
      {"temporary name is a dangling link", ".installed.tmp", Planted::dangling_link, nullptr},
      {"temporary name is a FIFO", ".installed.tmp", Planted::fifo, nullptr},
      {"temporary name is a device", ".installed.tmp", Planted::device, nullptr},
      {"temporary name is a hard link", ".installed.tmp", Planted::hard_link, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto planted = testing::plant(c.what, dir / c.at, outside, outside_text);
    if (!planted) continue;
    if (c.read_answer) {
      EXPECT_EQ(bounded_read(source), c.read_answer);
      // An unreadable marker is left where it is.
      EXPECT_TRUE(fs::symlink_status(dir / c.at).type() != fs::file_type::not_found);
    }
    EXPECT_EQ(bounded_write(source), "ok");
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(fsx::read_file(file).value_or("<missing>"), written);
    EXPECT_FALSE(fs::exists(dir / ".installed.tmp"));
    EXPECT_FALSE(fs::exists(testing::missing_target(outside)));
    EXPECT_EQ(fsx::read_file(outside).value_or("<missing>"), outside_text);
    EXPECT_EQ(bounded_read(source), "marker:2.0");
  }
}

TEST(marker_home, no_home_directory_is_an_error_for_both_commands) {
  auto none = fake_env({}, std::nullopt);
  EXPECT_EQ(read_installed({.env = none}).error(), "Could not determine home directory");
  EXPECT_EQ(write_installed("1", {.env = none, .now_secs = 0}).error(),
            "Could not determine home directory");
}

}  // namespace
}  // namespace velmar::commands

namespace velmar {
namespace {

namespace fs = std::filesystem;

// Detection trusts a marker only with the launcher it stands for.
TEST(marker_launcher, the_launcher_counts_as_installed_only_as_a_regular_file_where_launch_looks) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& install)> make;
    bool installed;
  };
  auto file = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, false},
      {"at the top", [&](const fs::path& d) { file(d / "velmar-launcher"); }, true},
      {"in the application bundle",
       [&](const fs::path& d) { file(d / "Velmar Studio.app/Contents/MacOS/velmar-launcher"); },
       true},
      {"a folder at the name",
       [](const fs::path& d) { fs::create_directories(d / "velmar-launcher"); }, false},
      {"a dangling link",
       [](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(d / "gone", d / "velmar-launcher");
       },
       false},
  };
  for (const auto& c : cases) {
    testing::ScratchDir home;
    c.make(home.path() / ".velmar/local");
    auto got =
        commands::launcher_installed({.env = testing::fake_env({{"HOME", home.path().string()}})});
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.installed) << c.name;
  }
}

}  // namespace
}  // namespace velmar
