#pragma once
#include <gtk/gtk.h>

#include <memory>

#include "bridge/window_host.hpp"

namespace velmar::shell {

// The window queries on a GTK window. Holds the window weakly: once it is destroyed, every
// query fails with "window main is not available".
std::shared_ptr<bridge::WindowHost> gtk_window_host(GtkWindow* window);

}  // namespace velmar::shell
