#pragma once
// The installer's command line. The window takes no option of its own besides the
// development ones (--automation, --invoke); everything else is the terminal front end's.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmar::terminal {

struct Options {
  enum class Action { window, help, version, license, headless, uninstall, check, rollback };
  Action action = Action::window;
  bool yes = false;
  bool skip_key = false;
  bool update_only = false;
  bool no_launch = false;
  bool purge = false;
  // With --headless: after an update whose Studio does not become healthy, go back to the
  // version it replaced.
  bool rollback_on_failure = false;
  // With --headless: a failed look at the installation or the release goes on as a fresh
  // install, as the window's "Continue Anyway" does.
  bool continue_anyway = false;
  // With --headless: an installation that is up to date is downloaded and installed again
  // (the window's "Reinstall") instead of only being started.
  bool reinstall = false;
  // Driven by the automated tests: they may shorten the health wait (as in the window).
  bool automation = false;
  bool json = false;                    // the result as one JSON object on standard output
  std::optional<std::string> provider;  // an id of the provider table
};

struct UsageError {
  std::string text;
  // --json was given: the refusal too is one JSON object on standard output.
  bool json = false;
};

// The window's own arguments (--automation, --invoke ...) are left to the window: answers
// the window action for them.
std::variant<Options, UsageError> parse_options(int argc, char** argv);

std::string usage_text();

}  // namespace velmar::terminal
