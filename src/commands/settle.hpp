#pragma once
// What a killed run left half-done beside the installation (an update's swap, a rollback),
// finished or undone before anything reads the installation: a half-swapped installation is
// never taken for a missing one, and the user's files are never asked for or written again.
// Every road settles first, holding the installer lock: the window and the terminal before
// they detect what is installed, the extraction and the rollback before they move anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/extract.hpp"
#include "commands/extract_backup.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

namespace settle {

struct How {
  std::int64_t now_secs = 0;  // dates what is set aside
  // For the version a finished update replaced, which is kept as the update would have kept it.
  backup::Room room{.floor = ExtractLimits{}.disk_floor, .free_space = fsx::free_bytes};
  std::function<void()> after_each;  // after every user file dealt with
  std::stop_token stop;
};

// Whether something beside `install` may be left half-done: a rollback's record or an
// update's backup. Looks only; a run that cannot settle can still say so.
bool pending(const std::filesystem::path& install);

// First a rollback, by its record ("<install>.rollback"), which is read as hostile: it is
// acted on only where what is on disk is one of the states a rollback passes through
// (killed between its two renames: the installation it moved aside comes back; the kept
// version in place, with the marker the record names and the replaced installation beside
// it: the user's files come over and it is done). A record that is not a regular file of
// this user's with one name is set aside under a free name; one that matches nothing on disk
// is removed, with nothing else changed. Neither ever fails the settling.
// Then an update, by its backup ("<install>.bak"): with no installation beside it the backup
// becomes the installation again; beside an installation that holds a marker (the extraction
// records one the moment the new tree is whole) the update is finished: the user's files come
// over and the backup is kept or removed as a finished update keeps it; beside one without
// a marker (a tree cut short while unpacking) the update is undone: any user file the backup
// lacks goes back into it, the partial tree goes and the backup takes its place.
// Returns one sentence per thing done, for the user and the installer's log; fails with the
// system's text when a step fails or `stop` is requested (what is left is settled next time).
Result<std::vector<std::string>> half_done(const std::filesystem::path& install, const How& how);

}  // namespace settle

struct SettleOptions {
  paths::Env env = paths::system_env();
  std::stop_token stop;
  std::optional<std::int64_t> now_secs;  // dates what is set aside; tests pin it
};

// settle::half_done at the install directory, each sentence also noted for the installer's
// log. Nothing left half-done is an empty list. Errors: "Could not finish or undo an
// interrupted update: {}".
Result<std::vector<std::string>> settle_installation(const SettleOptions& options = {});

}  // namespace velmar::commands
