#pragma once
// The download checkpoint: an empty file in the temp dir whose existence records that a
// platform's download finished.
#include <string>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

Result<void> mark_download_complete(const std::string& platform,
                                    const paths::Env& home = paths::system_env());

bool check_download_complete(const std::string& platform,
                             const paths::Env& home = paths::system_env());

}  // namespace velmar::commands
