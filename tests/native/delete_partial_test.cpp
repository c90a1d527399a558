#include "commands/delete_partial.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "invoke.hpp"
#include "support/fs.hpp"
#include "support/notices.hpp"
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
DeletePartialOptions in_temp(const fs::path& dir) {
  return {testing::fake_env({{"TMPDIR", dir.string()}})};
}

const std::string kPrivate = "velmar-installer-" + std::to_string(::geteuid());

// The user's private folder inside the temp dir `tmp`, made as the installer makes it.
fs::path private_in(const fs::path& tmp) {
  fs::create_directories(tmp / kPrivate);
  fs::permissions(tmp / kPrivate, fs::perms::owner_all);
  return tmp / kPrivate;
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
    const fs::path dir = private_in(tmp.path());
    for (const auto& f : c.before) touch(dir / f);
    EXPECT_TRUE(delete_partial(c.platform, in_temp(tmp.path())));
    EXPECT_EQ(files_under(dir), c.after);
  }
}

TEST(delete_partial, platform_naming_another_directory_deletes_nothing) {
  ScratchDir root;
  const fs::path tmp = root / "tmp";
  const fs::path dir = private_in(tmp);
  for (const char* f : {"velmar-studio-...zip", "velmar-studio-a/b.zip", "velmar-studio-x.partial"})
    touch(dir / f);
  touch(tmp / "velmar-studio-x.zip");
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
  const fs::path tmp = private_in(root / "tmp");
  touch(root / "keep/decoy.zip");
  fs::create_symlink(root / "keep/decoy.zip", tmp / "velmar-studio-macos-arm-1.zip");
  fs::create_symlink(root / "keep", tmp / "velmar-studio-macos-arm-2.tar.gz");
  fs::create_symlink(root / "gone", tmp / "velmar-studio-macos-arm.complete");

  EXPECT_TRUE(delete_partial("macos-arm", in_temp(root / "tmp")));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(files_under(root.path()), std::set<std::string>{"keep/decoy.zip"});
}

TEST(delete_partial, missing_temp_dir_is_success) {
  ScratchDir root;
  EXPECT_TRUE(delete_partial("macos-arm", in_temp(root / "absent")));
}

TEST(delete_partial, stops_at_the_first_entry_it_cannot_remove) {
  ScratchDir scratch;
  const fs::path tmp = private_in(scratch.path());
  const std::string blocker = "velmar-studio-macos-arm-dir.zip";
  fs::create_directories(tmp / blocker);
  for (int i = 0; i < 8; ++i)
    touch(tmp / ("velmar-studio-macos-arm-" + std::to_string(i) + ".zip"));
  // The directory's own listing order decides what was visited before the failure.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(tmp)) order.push_back(e.path().filename().string());

  EXPECT_EQ(delete_partial("macos-arm", in_temp(scratch.path())),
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

// Whatever another user of a shared temp dir plants at the private folder's name, the
// folder used is a real one of this user's alone: the one in the temp dir when it can be
// had, else one under the cache folder. The planted entry is left alone.
TEST(private_temp_dir, is_a_real_folder_of_the_users_alone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> plant;
    bool in_temp;  // else under the cache folder
  };
  const Case cases[] = {
      {"nothing there yet", [](const fs::path&) {}, true},
      {"our folder, left readable by others",
       [](const fs::path& at) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms(0755));
       },
       true},
      {"a link to a folder",
       [](const fs::path& at) {
         fs::create_directory(at.string() + "-target");
         fs::create_directory_symlink(at.string() + "-target", at);
       },
       false},
      {"a file", [](const fs::path& at) { touch(at); }, false},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, false},
      {"another user's folder",
       [](const fs::path& at) {
         fs::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string_view(c.name) == "another user's folder") continue;
    ScratchDir root;
    fs::create_directories(root / "tmp");
    const fs::path at = root / "tmp" / kPrivate;
    c.plant(at);
    const auto env = testing::fake_env(
        {{"TMPDIR", (root / "tmp").string()}, {"XDG_CACHE_HOME", (root / "cache").string()}});

    auto dir = paths::private_temp_dir(env);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.in_temp ? at : root / "cache" / "velmar-installer" / "tmp");
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Clean-up works in the same folder and touches nothing planted.
    touch(*dir / "velmar-studio-macos-arm-0123456789ab.tar.gz");
    EXPECT_TRUE(delete_partial("macos-arm", {env}));
    EXPECT_TRUE(fs::is_empty(*dir));
    if (!c.in_temp) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    }
  }

  // Without a cache folder either, the reasons of both places.
  ScratchDir root;
  touch(root / kPrivate);
  auto none = paths::private_temp_dir(testing::fake_env({{"TMPDIR", root.path().string()}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Cannot make a private temporary folder: " + (root / kPrivate).string() +
                              ": " + fsx::error_text(ENOTDIR) + "; no cache folder");
}

// A private folder found open to others holds nothing to trust: a link planted at the
// archive's predictable name would fail every download. It is emptied (links removed as
// links, their targets untouched) and the log is told.
TEST(private_temp_dir, a_folder_found_open_to_others_is_emptied_without_following_links) {
  ScratchDir root;
  fs::create_directories(root / "tmp");
  const fs::path at = root / "tmp" / kPrivate;
  fs::create_directory(at);
  fs::permissions(at, fs::perms(0777));
  const fs::path precious = root / "precious";
  touch(precious);
  fs::create_directory(root / "elsewhere");
  touch(root / "elsewhere" / "keep");
  fs::create_symlink(precious, at / "velmar-studio-linux-x64-0123456789ab.tar.gz");
  fs::create_directory_symlink(root / "elsewhere", at / "dir-link");
  fs::create_directories(at / "planted" / "deep");
  touch(at / "planted" / "deep" / "f");
  std::vector<std::string> told;
  notices::set_sink([&](std::string_view t) { told.emplace_back(t); });
  const auto env = testing::fake_env({{"TMPDIR", (root / "tmp").string()}});

  auto dir = paths::private_temp_dir(env);
  notices::set_sink({});
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, at);
  EXPECT_TRUE(fs::is_empty(at));
  EXPECT_EQ(fs::status(at).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "keep"));
  EXPECT_EQ(told, (std::vector<std::string>{at.string() +
                                            " was open to other users (mode 0777): narrowed to "
                                            "0700 and emptied (3 entries removed)"}));

  // Once it is ours alone, what it holds is the installer's own and stays.
  touch(at / "velmar-studio-linux-x64-0123456789ab.tar.gz");
  ASSERT_TRUE(paths::private_temp_dir(env));
  EXPECT_TRUE(fs::exists(at / "velmar-studio-linux-x64-0123456789ab.tar.gz"));
}

// The page builds its download names in the folder the temp-dir facility returns.
TEST(private_temp_dir, is_what_the_temp_dir_facility_returns) {
  ScratchDir root;
  touch(root / "velmar-studio-macos-arm-0123456789ab.tar.gz");  // planted in the shared dir
  auto r = testing::invoke_installer("path.temp_dir", "{}",
                                     "TMPDIR=" + testing::shell_quote(root.path().string()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines().back()["ok"], (root / kPrivate).string());
  EXPECT_TRUE(fs::is_directory(root / kPrivate));
}

}  // namespace
}  // namespace velmar::commands
