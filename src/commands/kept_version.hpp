#pragma once
// The previous installation kept after an update, so that the user can go back to it: one
// folder, "previous" beside the install directory (~/.velmar/previous), holding the replaced
// release without any of the user's files, and its version recorded in its own ".installed".
// Shared by the extraction, which keeps it, and the rollback, which puts it back.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace velmar::commands::kept {

inline constexpr const char* kDirName = "previous";
// The kept release's record: the installed marker it had, in the marker's format.
inline constexpr const char* kRecord = ".installed";

// "previous" beside `install` (the install directory itself, never a link to it).
std::filesystem::path kept_dir(const std::filesystem::path& install);

// The version recorded in the kept folder `dir`: none when nothing is there; an error when
// something is there that is no whole kept version (a link or file at its name, a record
// that is missing, not a file of this user's with one name, or not an installed marker as
// the installer writes one: a version of printable text and the time it was installed).
Result<std::optional<std::string>> recorded_version(const std::filesystem::path& dir);

struct CheckLimits {
  std::size_t max_entries = 4'000'000;
  int max_depth = 256;
  // Names looked up while resolving the tree's links, all together.
  std::size_t max_link_steps = 16'000'000;
};

// Whether the kept folder `dir` may be put back at `install`: a folder of this user's (not a
// link), its record readable and, when `expected` is given, naming that version, the
// launcher present as an executable regular file, and no link anywhere in it that leads
// outside it, alone or through other links of the tree (a link made absolute to a place
// inside `install`, where the tree will live, counts as inside). Nothing is followed and
// nothing is changed. Returns the recorded version, or why the folder is refused ("nothing is
// kept" when there is none).
Result<std::string> check(const std::filesystem::path& dir, const std::filesystem::path& install,
                          const std::optional<std::string>& expected,
                          const CheckLimits& limits = {});

// Left in the install directory by a rollback: the version it went back from, so that a
// later run can say so before offering that version again.
inline constexpr const char* kRolledBackNote = ".rolled-back";

inline constexpr const char* kNothingKept = "no previous version is kept";

}  // namespace velmar::commands::kept
