#include "commands/create_app_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "invoke.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The property list as the product's bundle must carry it, with {V} for the version.
constexpr const char* kPlistTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleDevelopmentRegion</key><string>en</string>
  <key>CFBundleExecutable</key><string>Velmar Studio</string>
  <key>CFBundleIconFile</key><string>AppIcon</string>
  <key>CFBundleIdentifier</key><string>com.velmar.studio</string>
  <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>
  <key>CFBundleName</key><string>Velmar Studio</string>
  <key>CFBundleDisplayName</key><string>Velmar Studio</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleShortVersionString</key><string>{V}</string>
  <key>CFBundleVersion</key><string>{V}</string>
  <key>LSMinimumSystemVersion</key><string>11.0</string>
  <!--
    LSUIElement=true makes Velmar Studio a menu-bar-only "agent"
    app: no Dock icon, no Cmd+Tab entry, no application menu. The
    tray icon is the only surface. Without this the .app shows up
    in the Dock with a generic icon while the launcher (which runs
    headless apart from its NSStatusItem tray) provides no Dock
    interactions — clicking it does nothing useful.
    Quit still works via the tray menu, autostart still works, and
    Spotlight still finds the app for re-launch after Quit.
  -->
  <key>LSUIElement</key><true/>
  <key>NSHighResolutionCapable</key><true/>
</dict>
</plist>
)";

// Fills both version lines of the template. The caller passes text that is already escaped, so the
// expectation does not depend on the function under test. The search resumes where the replacement
// begins, so the version must not contain {V} itself or the loop would never end.
std::string expected_plist(const std::string& escaped_version) {
  std::string text = kPlistTemplate;
  for (auto at = text.find("{V}"); at != std::string::npos; at = text.find("{V}", at))
    text.replace(at, 3, escaped_version);
  return text;
}

// A failed read becomes a marker text, so a missing file shows up as an ordinary mismatch in the
// comparison.
std::string read(const fs::path& p) {
  return fsx::read_file(p).value_or("<unreadable>");
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Keeps the permission bits together with setuid, setgid and sticky, so a stray special bit also
// fails a comparison with 0755. A path that cannot be examined gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each path is built from members declared above it, so the declaration order matters: scratch has
// to come first, and tmp needs macos before it.
class bundle : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path apps = scratch / "Applications";
  fs::path launcher = scratch / "install" / "velmar-launcher";
  fs::path app = apps / "Velmar Studio.app";
  fs::path macos = app / "Contents" / "MacOS";
  fs::path exe = macos / "Velmar Studio";
  fs::path tmp = macos / ".Velmar Studio.tmp";
  fs::path icon = app / "Contents" / "Resources" / "AppIcon.icns";
  fs::path plist = app / "Contents" / "Info.plist";

  void SetUp() override {
    fs::create_directories(apps);
    // The length is given because the bytes include a NUL, where a plain C string would end. It
    // counts 1 + 15 + 1 + 1 bytes and the literal's own terminator, 19 in all. The literal is
    // split after \x7f because the E that follows is a hex digit and would be read as part of the
    // escape.
    write(launcher, std::string("\x7f"
                                "ELF launcher v1\0\xff",
                                19));
    // The source is not executable, so the 0755 seen on the installed copy cannot simply have been
    // carried over from it.
    fs::permissions(launcher, fs::perms(0644));
  }
  Result<std::string> run(const std::string& version) {
    return create_app_bundle(launcher.string(), version, {apps});
  }
};

TEST_F(bundle, first_run_builds_the_whole_bundle) {
  ASSERT_EQ(run("1.4.0"), app.string());
  EXPECT_EQ(read(exe), read(launcher));
  EXPECT_EQ(mode_of(exe), 0755u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read(icon), read(fs::path(VELMAR_SOURCE_DIR) / "resources/icons/icon.icns"));
  EXPECT_EQ(read(plist), expected_plist("1.4.0"));
}

TEST_F(bundle, second_run_replaces_ours_and_keeps_the_rest) {
  ASSERT_TRUE(run("1.4.0"));
  const fs::path extra = app / "Contents" / "Resources" / "extra.txt";
  write(extra, "placed by hand");
  struct stat before {};
  // The inode number is kept to tell a replaced file from one rewritten in place.
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  write(launcher, "launcher v2, longer than the first one");
  // An old bundle time, to see the refresh.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // Set after the first run and just before the second, so a newer time afterwards can only come
  // from the second run.
  fs::last_write_time(app, old_time);

  ASSERT_EQ(run("1.5.0"), app.string());
  EXPECT_EQ(read(exe), "launcher v2, longer than the first one");
  EXPECT_EQ(mode_of(exe), 0755u);
  EXPECT_EQ(read(plist), expected_plist("1.5.0"));
  EXPECT_EQ(read(extra), "placed by hand");
  // Replaced by rename: a running old executable keeps its file.
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  // The old time is 365 days back and the limit 364, so a refreshed bundle passes with about a day
  // to spare and an untouched one fails.
  EXPECT_GT(fs::last_write_time(app), old_time + std::chrono::hours(24 * 364));
}

TEST_F(bundle, version_is_escaped_in_both_lines) {
  // The second case shows that input is never taken as already escaped: the ampersand of &lt;
  // becomes &amp; and the rest stays. Quotes are left as they are, since they need no escaping in
  // element text.
  const std::pair<std::string, std::string> cases[] = {
      {"1.0 <beta> & R&D", "1.0 &lt;beta&gt; &amp; R&amp;D"},
      {"&lt;", "&amp;lt;"},
      {"\"quoted\" 'single'", "\"quoted\" 'single'"},
      {"", ""},
  };
  for (const auto& [version, escaped] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(escape_plist_text(version), escaped);
  }
  ASSERT_TRUE(run("2.0 <rc1> & more"));
  EXPECT_EQ(read(plist), expected_plist("2.0 &lt;rc1&gt; &amp; more"));
}

TEST_F(bundle, leftover_temporary_file_is_replaced) {
  const fs::path outside = scratch / "outside";
  write(outside, "must not change");
  // The second round also meets the executable installed by the first, so the link case covers
  // replacing as well as creating.
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link left behind" : "file left behind");
    fs::create_directories(macos);
    fs::remove(tmp);
    if (as_link) {
      // Opening the temporary name for writing through this link would overwrite the outside file,
      // whose content is checked below.
      fs::create_symlink(outside, tmp);
    } else {
      // Longer than the 19-byte launcher, so writing over it without truncating would leave a
      // visible tail; the read-only mode makes a plain reopen for writing fail for an ordinary
      // user.
      write(tmp, "half a launcher from an interrupted run, and then some more bytes");
      fs::permissions(tmp, fs::perms(0400));
    }
    ASSERT_EQ(run("1.0"), app.string());
    // Looks at the name itself rather than through it, so even a dangling link would count as left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(read(exe), read(launcher));
    EXPECT_EQ(mode_of(exe), 0755u);
    EXPECT_EQ(read(outside), "must not change");
  }
}

TEST_F(bundle, failures_name_the_step_and_path) {
  // Launcher missing or a directory: nothing is created.
  for (const fs::path& bad : {scratch / "install", scratch / "nope"}) {
    SCOPED_TRACE(bad.string());
    EXPECT_EQ(create_app_bundle(bad.string(), "1", {apps}),
              fail("launcher binary not found at " + bad.string()));
    EXPECT_TRUE(fs::is_empty(apps));
  }
  // A link to the launcher is accepted.
  const fs::path link = scratch / "link";
  fs::create_symlink(launcher, link);
  EXPECT_EQ(create_app_bundle(link.string(), "1", {apps}), app.string());
  // Clears the installed executable, since a directory has to be created at that same path further
  // down.
  fs::remove_all(app);

  // The Applications folder is a file.
  const fs::path file_root = scratch / "file-root";
  write(file_root, "x");
  auto r = create_app_bundle(launcher.string(), "1", {file_root});
  EXPECT_EQ(r, fail("create " + (file_root / "Velmar Studio.app/Contents/MacOS").string() + ": " +
                    fsx::error_text(ENOTDIR)));

  // The executable's place is taken by a directory that is not empty.
  fs::create_directories(exe / "inside");
  // The message names the temporary file as the source: the copy had succeeded and only the final
  // rename onto a directory was refused.
  EXPECT_EQ(run("1"),
            fail("rename " + tmp.string() + " → " + exe.string() + ": " + fsx::error_text(EISDIR)));
  // With the blocker gone, the next run gets past the rename and can fail at the property list.
  fs::remove_all(exe);

  // The property list's place is taken by a directory; the icon before it was written.
  fs::create_directories(plist);
  EXPECT_EQ(run("1"), fail("write " + plist.string() + ": " + fsx::error_text(EISDIR)));
  EXPECT_TRUE(fs::exists(icon));
}

// Checks the outer form of a failure: exit status 1 and JSON output with the message under err. It
// has a suite name of its own because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(bundle_invoke, missing_launcher_is_reported_through_invoke) {
  testing::Sandbox sandbox;
  const std::string missing = (sandbox.tmp() / "velmar-launcher").string();
  const auto [status, out] = testing::invoke_installer(
      "create_app_bundle", Json{{"launcherPath", missing}, {"version", "1"}}, sandbox.vars());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Json::parse(out)["err"], "launcher binary not found at " + missing);
}

}  // namespace
}  // namespace velmar::commands
