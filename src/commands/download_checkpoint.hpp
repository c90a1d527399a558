#pragma once
// The download checkpoint: an empty file in the private temp folder (paths::private_temp_dir)
// whose existence records that a platform's download finished.
#include <string>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct CheckpointOptions {
  paths::Env env = paths::system_env();
};

// Creates or empties the checkpoint; fails when the private folder cannot be had, or when
// something other than our own plain file (a link, a FIFO) stands at its name, leaving
// that entry alone.
Result<void> mark_download_complete(const std::string& platform,
                                    const CheckpointOptions& options = {});

// True only for our own plain file at the checkpoint's name.
bool check_download_complete(const std::string& platform, const CheckpointOptions& options = {});

}  // namespace velmar::commands
