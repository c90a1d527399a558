#pragma once
#include "bridge/facilities.hpp"

namespace velmar::shell {

// Opens a URI with the desktop's default handler through GIO.
facilities::LaunchUri gio_launcher();

}  // namespace velmar::shell
