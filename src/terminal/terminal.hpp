#pragma once
// The installer's command line before any window: help, version, licence, the terminal
// install (--headless) and the uninstall. None of it touches GTK, so it works without a
// display.
#include <optional>

namespace velmar::terminal {

// The exit status when the command line asks for something other than the window; none
// when the window is to run.
std::optional<int> dispatch(int argc, char** argv);

}  // namespace velmar::terminal
