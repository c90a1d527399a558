/*
 * Finds out whether the running program sits on a mounted disk image, asks the user whether to
 * clean up, and ends the process. The path flows from the executable to its folder under /Volumes,
 * then into a shell script that a detached child runs. That script must outlive this process,
 * because the disk is still in use while the program runs from it. Text crosses two languages on
 * the way, so each has its own quoting function.
 */
#include "commands/exit_installer.hpp"

#include <unistd.h>

#include <array>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "support/app_exit.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

namespace {

constexpr std::string_view kQuestion =
    "Velmar Studio is installed.\n\nEject the installer disk and move the .dmg to the Trash?";
constexpr std::string_view kTitle = "Velmar Studio Installer";
constexpr std::string_view kKeep = "Keep";
// Both the button's label and the text looked for in the answer, so the two cannot drift apart.
constexpr std::string_view kMoveToTrash = "Move to Trash";

std::optional<fs::path> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, the call fails but stores the needed size, terminator included, in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  // Links and dot segments are resolved, since the walk up the parents compares plain paths.
  auto canonical = fs::canonical(buf, ec);
  if (ec) return std::nullopt;
  return canonical;
#else
  std::array<char, 4096> buf{};
  // readlink writes no terminator; the length comes from `n` alone.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
#endif
}

}  // namespace

// Climbs until the parent is /Volumes: /Volumes/Disk/A.app/Contents/MacOS/a gives /Volumes/Disk,
// while /Applications/A.app reaches the root and gives nothing.
std::optional<fs::path> dmg_volume_of(const fs::path& executable) {
  const fs::path volumes("/Volumes");
  fs::path current = executable;
  for (;;) {
    if (!current.has_relative_path()) return std::nullopt;  // the root has no parent
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    if (parent == volumes) return current;
    current = std::move(parent);
  }
}

std::optional<fs::path> current_dmg_volume() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return dmg_volume_of(*exe);
}

// Quotes and backslashes get a backslash in front: a"b becomes "a\"b".
std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string cleanup_dialog_script() {
  return "display dialog " + applescript_string(kQuestion) + " with title " +
         applescript_string(kTitle) + " buttons {" + applescript_string(kKeep) + ", " +
         applescript_string(kMoveToTrash) + "} default button " + applescript_string(kMoveToTrash) +
         " with icon note";
}

bool user_confirms_dmg_cleanup(std::chrono::milliseconds answer_limit) {
  std::string out;
  auto ran = process::run(
      {.program = "osascript",
       .args = {"-e", cleanup_dialog_script()},
       .out = process::Output::lines()},
      [&](process::Stream, std::string_view line) {
        // Bounded: the answer is one short line.
        if (out.size() < 64 * 1024) out.append(line).append("\n");
      },
      answer_limit);
  // A dialog that could not be run counts as a refusal, so nothing is ejected or moved without an
  // answer.
  if (!ran) return false;
  return utf8::lossy(out).find(kMoveToTrash) != std::string::npos;
}

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string cleanup_script(const fs::path& volume) {
  const std::string quoted = shell_word(utf8::lossy(volume.native()));
  // The pause gives the installer time to exit before its disk is detached.
  return "sleep 2\n"
         "hdiutil detach " +
         quoted +
         " -force >/dev/null 2>&1 || true\n"
         "# Finder is not asked to close the volume's window. Scripting Finder (through\n"
         "# osascript or an Apple event) would make macOS ask the user, once per machine,\n"
         "# to allow this installer to control Finder: a permission prompt at the very\n"
         "# moment the user is done with us, for a window that is usually gone anyway.\n"
         "# Finder closes the window of a volume that goes away by itself in most cases,\n"
         "# and a window left open shows an empty, unmounted volume that the user closes\n"
         "# like any other. The detach above is forced, so an open window cannot block it.\n"
         "# Nothing below talks to Finder either: Spotlight finds the image, mv trashes it.\n"
         "dmg=$(mdfind 'kMDItemFSName == \"VelmarStudioInstaller_*.dmg\"' 2>/dev/null | head -1)\n"
         "if [ -n \"$dmg\" ] && [ -e \"$dmg\" ]; then\n"
         "  mv \"$dmg\" \"$HOME/.Trash/\" 2>/dev/null || true\n"
         "fi\n";
}

void spawn_detached_cleanup(const fs::path& volume) {
  // nohup keeps the script alive through a hangup when the installer's session ends.
  auto child = process::spawn({.program = "nohup", .args = {"sh", "-c", cleanup_script(volume)}});
  if (child) child->detach();
}

void exit_installer(const ExitSteps& steps) {
  if (steps.offer_dmg_cleanup) {
    if (auto volume = steps.find_volume ? steps.find_volume() : std::nullopt) {
      // The order matters: the question is put only once a volume is found, and clean-up starts
      // only after a yes. An empty function skips the clean-up, never the exit below.
      if (steps.confirm && steps.confirm() && steps.clean_up) steps.clean_up(*volume);
    }
  }
  if (steps.quit)
    steps.quit(0);
  else
    app_exit::request(0);
}

}  // namespace velmar::commands
