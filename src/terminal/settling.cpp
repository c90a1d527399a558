/*
 * Decides whether a killed run's leftovers can be settled now, under a lock already claimed or one
 * taken just for this, and hands back only a failed settling as an error.
 */
#include "terminal/settling.hpp"

#include <variant>

#include "commands/extract_backup.hpp"
#include "commands/settle.hpp"
#include "support/install_lock.hpp"
#include "support/text.hpp"

namespace velmar::terminal {

namespace {

// The lock for the settling of a run that holds none; the reason when it cannot be had.
std::variant<install_lock::Lock, std::string> lock_for_settling() {
  auto path = install_lock::lock_path();
  if (!path) return path.error();
  auto tried = install_lock::try_lock(*path);
  if (!tried) return tried.error();
  // try_lock reports a busy lock as a value, not an error, so both cases become one reason string
  // here.
  if (auto* busy = std::get_if<install_lock::Busy>(&*tried)) return install_lock::busy_text(*busy);
  return std::move(std::get<install_lock::Lock>(*tried));
}

}  // namespace

std::optional<std::string> settle_first(Calls& calls, Console& console) {
  std::variant<install_lock::Lock, std::string> own;  // let go when the settling is done
  if (!install_lock::claimed()) {
    auto dir = calls.install_dir();
    // Looked at before locking, so a run with nothing pending never tries for the lock; an unknown
    // install directory also ends here, without an error.
    if (!dir || !commands::settle::pending(commands::backup::resolve_install(*dir)))
      return std::nullopt;
    own = lock_for_settling();
    if (auto* why = std::get_if<std::string>(&own)) {
      console.warn("An update or rollback is under way or was interrupted (" +
                   text::escape_controls(*why) +
                   "): a check settles nothing; the next run of the installer settles it.");
      // None, as after success: the caller carries on with the installation still unsettled.
      return std::nullopt;
    }
  }
  auto settled = calls.settle_installation();
  if (!settled) return settled.error();
  for (const auto& note : *settled) console.say(text::escape_controls(note) + ".");
  return std::nullopt;
}

}  // namespace velmar::terminal
