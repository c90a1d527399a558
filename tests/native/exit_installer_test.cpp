// Leaving the installer: the disk-image question, the clean-up script (run here with stub
// programs on PATH in place of the macOS ones), and the request to end the process.
#include "commands/exit_installer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "invoke.hpp"
#include "launcher_fixtures.hpp"
#include "support/app_exit.hpp"

namespace velmar::commands {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_script;

// A newline ends a line instead of separating two, so text that closes with one gives no empty
// last entry. The line count of the script test relies on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Arguments a stub recorded, one per NUL-terminated entry.
std::vector<std::string> recorded_args(const fs::path& file) {
  // Splitting on NUL keeps spaces and newlines inside an argument: "a b\0c\0" gives "a b" and "c".
  // Bytes after the last NUL are dropped. A stub started without arguments still records one empty
  // entry, because printf runs its format once.
  std::vector<std::string> out;
  const std::string text = read_text(file);
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(text.substr(start, nul - start));
  return out;
}

// A directory of stub programs put first on PATH for the scope of a test.
struct Stubs {
  // Declared before path because members are destroyed in reverse order: the PATH override ends
  // before the directory it names goes away.
  ScratchDir dir;
  // Optional because the value is put together in the constructor body; emplace then starts the
  // override.
  std::optional<ScopedEnv> path;
  explicit Stubs(bool keep_system_path = true) {
    const char* old = std::getenv("PATH");
    // The new value is a finished string before ScopedEnv is constructed, so old is not read after
    // the environment changes. Keeping the system path lets a script still find tools that have no
    // stub, such as head.
    path.emplace("PATH", keep_system_path && old ? (dir.path() / "bin").string() + ":" + old
                                                 : (dir.path() / "bin").string());
    fs::create_directories(dir / "bin");
  }
  // A stub that writes its arguments to <dir>/<name>.args and then runs `then`.
  void add(const std::string& name, const std::string& then = "") {
    // The record is written under a temporary name and then renamed, so a test that polls for the
    // .args file never sees half of it. The absolute /bin/mv matters because mv itself may be
    // stubbed, and a bare mv would start that stub again. The record exists before `then` runs, so
    // its presence does not show that the stub has finished.
    write_script(dir / ("bin/" + name),
                 "printf '%s\\0' \"$@\" > '" + (dir / (name + ".args")).string() + ".tmp'\n" +
                     "/bin/mv '" + (dir / (name + ".args")).string() + ".tmp' '" +
                     (dir / (name + ".args")).string() + "'\n" + then);
  }
  fs::path args(const std::string& name) const { return dir / (name + ".args"); }
};

TEST(exit_installer, volume_is_the_directory_directly_below_volumes) {
  // The path has to start with /Volumes, in that exact case, and have a component after it.
  // Whatever lies deeper is cut off, so /Volumes/X/a/b gives /Volumes/X.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/Volumes/Velmar Studio/Velmar Studio Installer.app/Contents/MacOS/velmar-installer",
       "/Volumes/Velmar Studio"},
      {"/Volumes/X/velmar-installer", "/Volumes/X"},
      {"/Volumes/X", "/Volumes/X"},
      {"/Volumes/X/a/b", "/Volumes/X"},
      {"/Applications/Velmar Studio Installer.app/Contents/MacOS/velmar-installer", std::nullopt},
      {"/Volumes", std::nullopt},
      {"/", std::nullopt},
      {"/tmp/Volumes/X/velmar-installer", std::nullopt},
      {"/volumes/X/velmar-installer", std::nullopt},
  };
  for (const auto& [exe, volume] : cases) EXPECT_EQ(dmg_volume_of(exe), volume) << exe;
  EXPECT_EQ(current_dmg_volume(), std::nullopt);  // the test binary is not on a disk image
}

TEST(exit_installer, dialog_script_quotes_each_text_as_applescript) {
  // Double quotes and backslashes each gain a backslash, while the newline stays a real newline
  // inside the literal.
  EXPECT_EQ(applescript_string("a \"b\" c\\d\ne"), "\"a \\\"b\\\" c\\\\d\ne\"");
  EXPECT_EQ(cleanup_dialog_script(),
            "display dialog \"Velmar Studio is installed.\n\nEject the installer disk and move "
            "the .dmg to the Trash?\" with title \"Velmar Studio Installer\" buttons {\"Keep\", "
            "\"Move to Trash\"} default button \"Move to Trash\" with icon note");
}

TEST(exit_installer, the_answer_is_read_from_osascript) {
  struct Case {
    std::string stub;  // what the stub osascript does after recording its arguments
    bool confirmed;
  };
  // The printed button decides, not the exit status: the fourth case exits with 1 after a stray
  // byte 255 and still counts as a yes, while a silent exit 0 counts as a no.
  for (const Case& c :
       {Case{"echo 'button returned:Move to Trash'", true},
        Case{"echo 'button returned:Keep'", false},
        Case{"echo 'execution error: User canceled. (-128)' >&2; exit 1", false},
        Case{"printf 'button returned:Move to Trash\\377'; exit 1", true}, Case{"exit 0", false}}) {
    SCOPED_TRACE(c.stub);
    // New stubs for each case, so a record left by an earlier case cannot satisfy the argument
    // check.
    Stubs stubs;
    stubs.add("osascript", c.stub);
    EXPECT_EQ(user_confirms_dmg_cleanup(), c.confirmed);
    EXPECT_EQ(recorded_args(stubs.args("osascript")),
              (std::vector<std::string>{"-e", cleanup_dialog_script()}));
  }
  // PATH now holds only an empty directory, so osascript is not found even on a Mac.
  Stubs without(/*keep_system_path=*/false);
  EXPECT_FALSE(user_confirms_dmg_cleanup());  // osascript cannot be started

  Stubs hanging;
  hanging.add("osascript", "exec sleep 30");
  EXPECT_FALSE(user_confirms_dmg_cleanup(200ms));
}

TEST(exit_installer, shell_word_keeps_every_character_inside_one_word) {
  EXPECT_EQ(shell_word("plain"), "'plain'");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // is added and the word is reopened.
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word("$HOME `id` \"q\" \\n"), "'$HOME `id` \"q\" \\n'");
  // Without the empty pair of quotes the argument would vanish from the command line.
  EXPECT_EQ(shell_word(""), "''");
}

TEST(exit_installer, cleanup_script_follows_the_template) {
  const auto lines = lines_of(cleanup_script("/Volumes/Velmar Studio"));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "sleep 2");
  EXPECT_EQ(lines[1], "hdiutil detach '/Volumes/Velmar Studio' -force >/dev/null 2>&1 || true");
  for (int i = 2; i < 10; ++i) EXPECT_TRUE(lines[i].starts_with("# ")) << lines[i];
  EXPECT_EQ(
      lines[10],
      "dmg=$(mdfind 'kMDItemFSName == \"VelmarStudioInstaller_*.dmg\"' 2>/dev/null | head -1)");
  EXPECT_EQ(lines[11], "if [ -n \"$dmg\" ] && [ -e \"$dmg\" ]; then");
  EXPECT_EQ(lines[12], "  mv \"$dmg\" \"$HOME/.Trash/\" 2>/dev/null || true");
  EXPECT_EQ(lines[13], "fi");
  for (const std::string& line : lines) {  // neither Finder nor AppleScript is used
    // Comment lines are free to mention these words; only lines that run are checked.
    if (line.starts_with("#")) continue;
    EXPECT_EQ(line.find("osascript"), std::string::npos) << line;
    EXPECT_EQ(line.find("Finder"), std::string::npos) << line;
  }
}

TEST(exit_installer, cleanup_script_passes_a_hostile_volume_name_as_one_argument) {
  Stubs stubs;
  // This file appears only if the shell runs one of the touch commands embedded in the volume
  // name.
  const fs::path marker = stubs.dir / "executed";
  const fs::path first = stubs.dir / "Downloads" / "VelmarStudioInstaller_1.0.dmg";
  const fs::path second = stubs.dir / "Downloads" / "VelmarStudioInstaller_0.9.dmg";
  // The script tests that the image exists before it moves it, so the files have to be real.
  testing::write_text(first, "image");
  testing::write_text(second, "image");
  stubs.add("sleep");  // no two-second pause in a test
  stubs.add("hdiutil");
  // Two matches are printed, but head -1 passes on only the first, so mv must receive the 1.0
  // image alone.
  stubs.add("mdfind", "printf '%s\\n' '" + first.string() + "' '" + second.string() + "'\n");
  stubs.add("mv");
  ScopedEnv home("HOME", stubs.dir.path().string());

  const fs::path volume = "/Volumes/Velmar 'Studio' $HOME `touch " + marker.string() +
                          "` $(touch " + marker.string() + ") \"q\" \\";
  spawn_detached_cleanup(volume);
  // The clean-up runs on its own after the call returns. Since mv is its last command, the mv
  // record means the other stubs have already written theirs.
  ASSERT_TRUE(eventually([&] { return fs::exists(stubs.args("mv")); }));
  EXPECT_EQ(recorded_args(stubs.args("sleep")), std::vector<std::string>{"2"});
  EXPECT_EQ(recorded_args(stubs.args("hdiutil")),
            (std::vector<std::string>{"detach", volume.string(), "-force"}));
  EXPECT_EQ(recorded_args(stubs.args("mdfind")),
            std::vector<std::string>{"kMDItemFSName == \"VelmarStudioInstaller_*.dmg\""});
  EXPECT_EQ(recorded_args(stubs.args("mv")),
            (std::vector<std::string>{first.string(), stubs.dir.path().string() + "/.Trash/"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(exit_installer, no_disk_image_found_still_detaches_and_moves_nothing) {
  Stubs stubs;
  stubs.add("sleep");
  stubs.add("hdiutil");
  // The path is reported but never created, so the script's -e test fails and mv is skipped.
  stubs.add("mdfind", "printf '%s\\n' '" + (stubs.dir / "gone.dmg").string() + "'\n");
  stubs.add("mv");
  spawn_detached_cleanup("/Volumes/X");
  // hdiutil comes before mdfind in the script, so its record is complete once this wait succeeds.
  ASSERT_TRUE(eventually([&] { return fs::exists(stubs.args("mdfind")); }));
  std::this_thread::sleep_for(200ms);  // time for a mv that must not come
  EXPECT_EQ(recorded_args(stubs.args("hdiutil")),
            (std::vector<std::string>{"detach", "/Volumes/X", "-force"}));
  EXPECT_FALSE(fs::exists(stubs.args("mv")));
}

TEST(exit_installer, question_only_for_a_volume_and_always_exit_zero) {
  struct Case {
    bool offer;
    std::optional<fs::path> volume;
    bool answer;
    int asked, cleaned;
  };
  // The last case has a volume and a willing answer but no offer, so not even the lookup may run.
  for (const Case& c :
       {Case{true, std::nullopt, true, 0, 0}, Case{true, "/Volumes/X", false, 1, 0},
        Case{true, "/Volumes/X", true, 1, 1}, Case{false, "/Volumes/X", true, 0, 0}}) {
    int looked = 0, asked = 0, cleaned = 0;
    std::vector<int> codes;
    std::optional<fs::path> cleaned_volume;
    exit_installer({.offer_dmg_cleanup = c.offer,
                    .find_volume =
                        [&] {
                          ++looked;
                          return c.volume;
                        },
                    .confirm =
                        [&] {
                          ++asked;
                          return c.answer;
                        },
                    .clean_up =
                        [&](const fs::path& v) {
                          ++cleaned;
                          cleaned_volume = v;
                        },
                    .quit = [&](int code) { codes.push_back(code); }});
    EXPECT_EQ(looked, c.offer ? 1 : 0);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_EQ(cleaned_volume, c.cleaned ? c.volume : std::nullopt);
    // Exactly one request to quit, with code 0, whatever the answer was.
    EXPECT_EQ(codes, std::vector<int>{0});
  }
}

TEST(exit_installer, asks_the_registered_shell_to_end_the_process) {
  std::vector<int> codes;
  app_exit::set_handler([&](int code) { codes.push_back(code); });
  exit_installer();
  // The handler refers to the local codes and is registered outside this test, so it must be
  // removed before codes goes out of scope.
  app_exit::set_handler(nullptr);
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_FALSE(app_exit::request(0));  // none registered
}

TEST(exit_installer, invoke_ends_with_status_zero) {
  auto r = testing::invoke_installer("exit_installer");
  EXPECT_EQ(r.status, 0);
  // The reply has to arrive whole, newline included, although the command also asks for the
  // process to end.
  EXPECT_EQ(r.out, "{\"reply\":1,\"ok\":null}\n");
}

}  // namespace
}  // namespace velmar::commands
