#pragma once
// What a killed run left half-done (an update's swap, a rollback) is finished or undone before
// a road of the terminal reads the installation, as the window does before its detection.
#include <optional>
#include <string>

#include "terminal/calls.hpp"
#include "terminal/console.hpp"

namespace velmar::terminal {

// A run that holds the installer lock settles at once. One that holds none (the check) takes
// the lock for this alone when something is left to settle, and lets it go after; where it
// cannot be taken, nothing is settled and the user is told that the installer's next run
// will. Each thing done is said. Returns the error when settling failed.
std::optional<std::string> settle_first(Calls& calls, Console& console);

}  // namespace velmar::terminal
