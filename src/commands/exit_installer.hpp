#pragma once
// Leaving the installer: when it runs from its mounted disk image, it first offers to eject
// the disk and move the image to the Trash, which a small detached script does once the
// installer has gone.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::commands {

namespace fs = std::filesystem;

// The directory directly below /Volumes that holds `executable`, if any.
std::optional<fs::path> dmg_volume_of(const fs::path& executable);
// The same for the running installer.
std::optional<fs::path> current_dmg_volume();

// `text` as an AppleScript string literal.
std::string applescript_string(std::string_view text);
// The question, as the script osascript runs.
std::string cleanup_dialog_script();
// Asks through osascript; true only when the answer was "Move to Trash".
bool user_confirms_dmg_cleanup(std::chrono::milliseconds answer_limit = std::chrono::hours(1));

// `text` as one POSIX shell word in single quotes: nothing in it can end the word or be
// expanded.
std::string shell_word(std::string_view text);
// The clean-up script for `volume`.
std::string cleanup_script(const fs::path& volume);
// Starts the script through nohup and sh, detached; a failure to start is ignored.
void spawn_detached_cleanup(const fs::path& volume);

struct ExitSteps {
  // Only macOS builds offer the clean-up: elsewhere the installer is not on a disk image.
#if defined(__APPLE__)
  bool offer_dmg_cleanup = true;
#else
  bool offer_dmg_cleanup = false;
#endif
  std::function<std::optional<fs::path>()> find_volume = current_dmg_volume;
  std::function<bool()> confirm = [] { return user_confirms_dmg_cleanup(); };
  std::function<void(const fs::path&)> clean_up = spawn_detached_cleanup;
  // Asks the shell to end the process with this code.
  std::function<void(int)> quit;
};

// Never fails; the installer ends with code 0.
void exit_installer(const ExitSteps& steps = {});

}  // namespace velmar::commands
