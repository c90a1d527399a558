#include "commands/delete_partial.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "support/fs.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Every regular file under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// An environment whose temporary directory is `dir`.
paths::Env in_temp(const fs::path& dir) {
  return testing::fake_env({{"TMPDIR", dir.string()}});
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

struct CleanupCase {
  const char* name;
  std::string platform;
  std::set<std::string> before;
  std::set<std::string> after;
};

TEST(delete_partial, removes_the_platform_set_and_nothing_else) {
  const std::set<std::string> five = {
      "velmar-studio-macos-arm-0123456789ab.tar.gz", "velmar-studio-macos-arm.complete",
      "VELMAR-STUDIO-macos-arm.zip", "velmar-studio-macos-arm-x.TGZ",
      "velmar-studio-macos-arm.txt"};
  const std::set<std::string> mixed = {"velmar-studio-macos-arm-0123456789ab.tar.zst",
                                       "velmar-studio-linux-x64.partial",
                                       "velmar-studio-.tzst",
                                       "velmar-studio-a.Complete",
                                       "velmar-studio-a.zip.txt",
                                       "velmar-studiox.zip",
                                       "other.zip",
                                       "velmar-studio-macos-arm-x.tgz.bak",
                                       "velmar-studio-\xff.zip"};
  const CleanupCase cases[] = {
      {"the five-file example",
       "macos-arm",
       five,
       {"VELMAR-STUDIO-macos-arm.zip", "velmar-studio-macos-arm.txt"}},
      {"prefix match takes longer identifiers too",
       "macos",
       {"velmar-studio-macos-arm.partial", "velmar-studio-macos-intel-x.zip",
        "velmar-studio-linux-x64.zip"},
       {"velmar-studio-linux-x64.zip"}},
      {"nothing for this platform", "macos-intel", five, five},
      {"empty platform takes every velmar-studio- download",
       "",
       mixed,
       {"velmar-studio-a.zip.txt", "velmar-studiox.zip", "other.zip",
        "velmar-studio-macos-arm-x.tgz.bak", "velmar-studio-\xff.zip"}},
      {"subdirectories are not entered",
       "macos-arm",
       {"sub/velmar-studio-macos-arm.zip", "velmar-studio-macos-arm.partial"},
       {"sub/velmar-studio-macos-arm.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    for (const auto& f : c.before) touch(tmp / f);
    EXPECT_TRUE(delete_partial(c.platform, in_temp(tmp.path())));
    EXPECT_EQ(files_under(tmp.path()), c.after);
  }
}

TEST(delete_partial, platform_naming_another_directory_deletes_nothing) {
  ScratchDir root;
  const fs::path tmp = root / "tmp";
  for (const char* f : {"tmp/velmar-studio-...zip", "tmp/velmar-studio-a/b.zip",
                        "velmar-studio-x.zip", "tmp/velmar-studio-x.partial"})
    touch(root / f);
  const auto before = files_under(root.path());
  for (const char* platform : {"..", "../", "../velmar-studio-x", "a/b", "/", "x/../.."}) {
    SCOPED_TRACE(platform);
    EXPECT_TRUE(delete_partial(platform, in_temp(tmp)));
    EXPECT_EQ(files_under(root.path()), before);
  }
}

// A matching link is removed as the link it is; what it points to stays.
TEST(delete_partial, removes_links_never_their_targets) {
  ScratchDir root;
  const fs::path tmp = root / "tmp";
  touch(root / "keep/decoy.zip");
  fs::create_directories(tmp);
  fs::create_symlink(root / "keep/decoy.zip", tmp / "velmar-studio-macos-arm-1.zip");
  fs::create_symlink(root / "keep", tmp / "velmar-studio-macos-arm-2.tar.gz");
  fs::create_symlink(root / "gone", tmp / "velmar-studio-macos-arm.complete");

  EXPECT_TRUE(delete_partial("macos-arm", in_temp(tmp)));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(files_under(root.path()), std::set<std::string>{"keep/decoy.zip"});
}

TEST(delete_partial, missing_temp_dir_is_success) {
  ScratchDir root;
  EXPECT_TRUE(delete_partial("macos-arm", in_temp(root / "absent")));
}

TEST(delete_partial, stops_at_the_first_entry_it_cannot_remove) {
  ScratchDir tmp;
  const std::string blocker = "velmar-studio-macos-arm-dir.zip";
  fs::create_directories(tmp / blocker);
  for (int i = 0; i < 8; ++i)
    touch(tmp / ("velmar-studio-macos-arm-" + std::to_string(i) + ".zip"));
  // The directory's own listing order decides what was visited before the failure.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    order.push_back(e.path().filename().string());

  EXPECT_EQ(delete_partial("macos-arm", in_temp(tmp.path())),
            fail("Failed to delete " + (tmp / blocker).string() + ": " + fsx::error_text(EISDIR)));
  bool visited = true;
  for (const auto& name : order) {
    SCOPED_TRACE(name);
    if (name == blocker) {
      visited = false;
      EXPECT_TRUE(fs::is_directory(tmp / name));
      continue;
    }
    EXPECT_EQ(fs::exists(tmp / name), !visited);
  }
}

}  // namespace
}  // namespace velmar::commands
