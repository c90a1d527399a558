#pragma once
// The previous installation kept aside during an extraction, and the user's files in it.
// Private to extract.cpp.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace velmar::commands::backup {

// Gets a backup left by a killed run out of the way without losing the user's files. With
// no install directory the backup simply becomes it again; so it does when something other
// than a folder is at the install directory's path, which is first set aside. Otherwise the
// install directory (which may hold a partial extraction, and whose user files are the newer
// ones) receives what it lacks: missing user files are moved in, a .env present in both gains
// the keys only the backup has, velmar.yml likewise by top-level key, and a velmar.yml.bak.
// file that differs from the install directory's is kept under the next free name (as is a
// velmar.yml that cannot be merged). Only regular files count as user files, on either side:
// a folder, link or special file where one is expected is removed (a link, never its
// target). Then the backup is removed. A backup that cannot be salvaged or removed whole
// (a file too large to read, a folder that cannot be entered) is set aside under a free name
// beside it ("local.bak.<seconds>") rather than blocking every later update.
// Returns a notice for the user about each thing set aside. Fails with the system's text
// when even that fails or `stop` is requested; the backup, or what is left of it, then
// stays, and nothing is removed from it before every user file is out.
// `after_each` runs after every user file dealt with.
Result<std::vector<std::string>> settle_stale(const std::filesystem::path& install,
                                              const std::filesystem::path& backup,
                                              const std::function<void()>& after_each,
                                              std::stop_token stop);

// Moves ".env", ".installed", ".manifest-timestamp", "velmar.yml" and every "velmar.yml.bak.*"
// that is a regular file from the backup into the new installation unless it already has a
// regular file of that name (the archive's copy wins). A moved .env is made readable by its owner only. A move is
// atomic, so a kill midway leaves each file whole in one of the two places. Returns false if
// some user file could be neither moved nor copied: the backup must then be kept.
bool carry_over(const std::filesystem::path& backup, const std::filesystem::path& install,
                const std::function<void()>& after_each);

// Moves the installer's own log ("logs/installer.log" and the rotated "installer.log.1") from
// the backup into the new installation, so that the history of this run and earlier ones
// survives an update. Only regular files in real folders on both sides, never through a
// link, and never over a file the release brought. Best effort: a log that cannot be moved
// stays behind.
void carry_logs(const std::filesystem::path& backup, const std::filesystem::path& install);

}  // namespace velmar::commands::backup
