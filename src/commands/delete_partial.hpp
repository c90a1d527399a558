#pragma once
// Removes what downloads for one platform left in the private temporary folder
// (paths::private_temp_dir), so that a retry starts from nothing instead of resuming a
// possibly damaged partial file.
#include <filesystem>
#include <string>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct DeletePartialOptions {
  paths::Env env = paths::system_env();
};

// Deletes the top-level entries of the private temporary folder named
// "velmar-studio-{platform}…" that end (ASCII case ignored) in an archive, ".partial" or
// ".complete" suffix. Stops at the first entry that cannot be removed. A platform that could
// name another directory ("..", or one holding a separator), or a folder that cannot be had,
// deletes nothing.
Result<void> delete_partial(const std::string& platform, const DeletePartialOptions& options = {});

}  // namespace velmar::commands
