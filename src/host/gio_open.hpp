#pragma once
#include "host/facilities.hpp"

namespace velmar::host {

// Opens a URI with the desktop's default handler through GIO.
facilities::LaunchUri gio_launcher();

}  // namespace velmar::host
