/*
 * Wraps GIO's default-handler launch in a callable whose failure carries the URI and GIO's
 * message, copied out before the GError is freed.
 */
#include "shell/gio_open.hpp"

#include <gio/gio.h>

namespace velmar::shell {

facilities::LaunchUri gio_launcher() {
  return [](const std::string& uri) -> Result<void> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "no handler";
      g_clear_error(&error);
      return fail("Failed to open " + uri + ": " + message);
    }
    return {};
  };
}

}  // namespace velmar::shell
