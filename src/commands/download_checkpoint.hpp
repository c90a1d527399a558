#pragma once
// The download checkpoint: an empty file in the temp dir whose existence records that a
// platform's download finished.
#include <string>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// Creates or empties the checkpoint; fails when something other than our own plain file
// (a link, a FIFO, another user's file) stands at its name, leaving that entry alone.
Result<void> mark_download_complete(const std::string& platform,
                                    const paths::Env& home = paths::system_env());

// True only for our own plain file at the checkpoint's name: what another user of a shared
// temp dir planted there is no record of ours.
bool check_download_complete(const std::string& platform,
                             const paths::Env& home = paths::system_env());

}  // namespace velmar::commands
