#pragma once
#include <string_view>

#include "bridge/facilities.hpp"

namespace velmar::cli {

// `velmar-installer --invoke CMD 'JSON-ARGS'`: runs one command through the dispatcher
// without a window. Prints every host-to-page message as one JSON line, the reply last.
// Exit status: 0 success, 1 command failure, 2 bridge error.
int run_invoke(std::string_view command, std::string_view args_json, facilities::LaunchUri launch);

}  // namespace velmar::cli
