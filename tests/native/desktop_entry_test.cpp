/*
 * Creates desktop entries in scratch home folders and reads them back the way a desktop would. The
 * environment is faked for every call, so the folders come from the given HOME and XDG_DATA_HOME
 * and not from the user running the tests. A value is first cut out of the entry as raw text, and
 * an Exec value is then unescaped and split into arguments to be compared with the launcher path.
 * The quoting test also needs the desktop-file-validate tool to be installed.
 */
#include "commands/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/fs.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
using testing::ScratchDir;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The equals sign must follow the name directly, so Name does not match a localized Name[de]. The
// first match wins whatever its group, and a missing key looks the same as an empty value.
std::string key(const std::string& entry, const std::string& name) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return {};
}

// What a desktop reads back from an Exec value: the string escapes undone, then the
// command line split by its quoting rules.
std::vector<std::string> parse_exec(const std::string& value) {
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      s += value[i];
      continue;
    }
    const char c = value[++i];
    // Any other escaped character stands for itself. Four backslashes in the file thus become two
    // here, and the quoting pass below turns them into one.
    s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> args;
  std::string arg;
  // `have` tells an empty quoted argument from none at all: "" yields one empty argument, while
  // two spaces in a row yield nothing.
  bool in_quotes = false, have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_quotes) {
      if (c == '\\' && i + 1 < s.size()) {
        arg += s[++i];
      } else if (c == '"') {
        in_quotes = false;
      } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
        // A doubled percent sign is a literal one, so 100%% reads back as 100%. A single one is
        // kept unchanged, which would expose a launcher path written without doubling.
        arg += '%';
        ++i;
      } else {
        arg += c;
      }
    } else if (c == '"') {
      in_quotes = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(arg);
      arg.clear();
      have = false;
    } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      arg += '%';
      have = true;
      ++i;
    } else {
      arg += c;
      have = true;
    }
  }
  // The last argument has no space after it to push it out.
  if (have) args.push_back(arg);
  return args;
}

bool validates(const fs::path& entry) {
  // Single quotes suffice for the shell because the entry's path is built from the scratch home;
  // the odd folder names appear only inside the file.
  const std::string cmd = "desktop-file-validate '" + entry.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // Output counts as a failure even when the exit status is 0, so mere warnings are caught too.
  EXPECT_EQ(out, "") << entry;
  return status == 0;
}

TEST(desktop_entry, tricky_launcher_paths_survive_exec_quoting_and_validate) {
  for (const std::string dir :
       {"plain", "My Apps", "quote\"d", "dollar$HOME", "100%", "back\\slash", "it's", "tab\there",
        "semi;colon", "tick`cmd`", "new\nline", "ünïcode"}) {
    SCOPED_TRACE(dir);
    ScratchDir home;
    // The launcher is never created, so writing the entry must not depend on its existence.
    const std::string launcher = (home / dir / "velmar-launcher").string();
    auto entry = create_desktop_entry(launcher, "1.2.0", {fake_env({{"HOME", home.path()}})});
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, (home / ".local/share/applications/velmar-studio.desktop").string());
    const std::string text = slurp(*entry);
    // Comparing whole lists also catches a path split at a space, which would give two arguments.
    EXPECT_EQ(parse_exec(key(text, "Exec")), std::vector<std::string>{launcher});
    EXPECT_TRUE(validates(*entry));
  }
}

TEST(desktop_entry, writes_the_fields_and_the_icon_set) {
  ScratchDir home;
  auto entry = create_desktop_entry("/opt/velmar/velmar-launcher", "2.0.1",
                                    {fake_env({{"HOME", home.path()}})});
  ASSERT_TRUE(entry) << entry.error();
  const std::string text = slurp(*entry);
  EXPECT_EQ(key(text, "Name"), "Velmar Studio");
  EXPECT_EQ(key(text, "Icon"), "velmar-studio");
  EXPECT_EQ(key(text, "Terminal"), "false");
  EXPECT_EQ(key(text, "Categories"), "Development;");
  EXPECT_EQ(key(text, "X-Velmar-Version"), "2.0.1");
  const fs::path icons = home / ".local/share/icons/hicolor";
  // A PNG file starts with one non-ASCII byte followed by these three letters, hence the offset of
  // 1.
  for (const char* icon : {"128x128/apps/velmar-studio.png", "256x256/apps/velmar-studio.png"})
    EXPECT_EQ(slurp(icons / icon).substr(1, 3), "PNG") << icon;
  EXPECT_NE(slurp(icons / "scalable/apps/velmar-studio.svg").find("<svg"), std::string::npos);
}

TEST(desktop_entry, honours_an_absolute_xdg_data_home_only) {
  ScratchDir home;
  auto env = fake_env({{"HOME", home.path()}, {"XDG_DATA_HOME", (home / "data").string()}});
  auto entry = create_desktop_entry("/opt/v/velmar-launcher", "1", {env});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, (home / "data/applications/velmar-studio.desktop").string());

  // The XDG rules have relative paths ignored, so the entry goes to the default folder under HOME.
  auto relative = create_desktop_entry(
      "/opt/v/velmar-launcher", "1", {fake_env({{"HOME", home.path()}, {"XDG_DATA_HOME", "rel"}})});
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, (home / ".local/share/applications/velmar-studio.desktop").string());
}

TEST(desktop_entry, an_update_replaces_the_entry_and_leaves_nothing_else) {
  ScratchDir home;
  const auto env = fake_env({{"HOME", home.path()}});
  const fs::path apps = home / ".local/share/applications";
  fs::create_directories(apps);
  // A link planted at the entry's name is replaced, never written through.
  std::ofstream(home / "outside") << "keep";
  fs::create_symlink(home / "outside", apps / "velmar-studio.desktop");

  // The first run meets the planted link and the second a regular file, so both kinds of
  // replacement are covered.
  ASSERT_TRUE(create_desktop_entry("/opt/v/velmar-launcher", "1.0.0", {env}));
  ASSERT_TRUE(create_desktop_entry("/opt/v/velmar-launcher", "1.1.0", {env}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename());
  // The whole folder is listed, so a temporary file left by either run would fail the test.
  EXPECT_EQ(names, std::vector<std::string>{"velmar-studio.desktop"});
  EXPECT_FALSE(fs::is_symlink(apps / "velmar-studio.desktop"));
  EXPECT_EQ(key(slurp(apps / "velmar-studio.desktop"), "X-Velmar-Version"), "1.1.0");
  EXPECT_EQ(slurp(home / "outside"), "keep");
}

TEST(desktop_entry, failures_name_the_step) {
  ScratchDir home;
  // A regular file stands where the data folder should be, so no folder can be created beneath it,
  // not even by root.
  std::ofstream(home / "file") << "x";
  auto blocked = create_desktop_entry(
      "/opt/v/velmar-launcher", "1",
      {fake_env({{"HOME", home.path()}, {"XDG_DATA_HOME", (home / "file").string()}})});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create desktop entry: Failed to create "))
      << blocked.error();
  EXPECT_EQ(create_desktop_entry("velmar-launcher", "1", {fake_env({{"HOME", home.path()}})}),
            fail("Failed to create desktop entry: launcher path is not absolute: velmar-launcher"));
  // An empty environment and no value for the second argument leave no home folder to be found.
  EXPECT_EQ(create_desktop_entry("/opt/v/velmar-launcher", "1", {fake_env({}, std::nullopt)}),
            fail("Failed to create desktop entry: Could not determine home directory"));
}

}  // namespace
}  // namespace velmar::commands
