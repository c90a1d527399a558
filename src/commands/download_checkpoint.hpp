#pragma once
// The download checkpoint: an empty file in the temp dir whose existence records that a
// platform's download finished.
#include <string>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

Result<void> mark_download_complete(const std::string& platform,
                                    const paths::HomeSource& home = paths::system_home_source());

bool check_download_complete(const std::string& platform,
                             const paths::HomeSource& home = paths::system_home_source());

}  // namespace velmar::commands
