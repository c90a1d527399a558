#pragma once
// The previous installation kept aside during an extraction, and the user's files in it.
// Private to extract.cpp.
#include <filesystem>
#include <functional>
#include <stop_token>

#include "support/result.hpp"

namespace velmar::commands::backup {

// Gets a backup left by a killed run out of the way without losing the user's files. With
// no install directory the backup simply becomes it again. Otherwise the install directory
// (which may hold a partial extraction, and whose user files are the newer ones) receives
// what it lacks: missing user files are moved in, a .env present in both gains the keys only
// the backup has, velmar.yml likewise by top-level key (or, when the two cannot be merged,
// the backup's copy is kept beside it as a velmar.yml.bak. file). Only regular files count as
// user files, on either side: a folder, link or special file where one is expected is
// removed (a link, never its target). Then the backup is removed. Fails with the system's
// text when any of that fails or `stop` is requested; the backup, or what is left of it, then
// stays, and nothing is removed from it before every user file is out.
// `after_each` runs after every user file dealt with.
Result<void> settle_stale(const std::filesystem::path& install, const std::filesystem::path& backup,
                          const std::function<void()>& after_each, std::stop_token stop);

// Moves ".env", ".installed", "velmar.yml" and every "velmar.yml.bak.*" that is a regular file
// from the backup into the new installation unless it already has a regular file of that
// name (the archive's copy wins). A moved .env is made readable by its owner only. A move is
// atomic, so a kill midway leaves each file whole in one of the two places. Returns false if
// some user file could be neither moved nor copied: the backup must then be kept.
bool carry_over(const std::filesystem::path& backup, const std::filesystem::path& install,
                const std::function<void()>& after_each);

}  // namespace velmar::commands::backup
