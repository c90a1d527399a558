#pragma once
#include <span>
#include <string>

#include "bridge/assets.hpp"
#include "bridge/command_table.hpp"
#include "bridge/identity.hpp"

namespace velmar::shell {

struct WindowOptions {
  bool automation = false;            // let WebKitWebDriver drive the window
  std::string manifest_url_override;  // handed to the page when not empty
  TableOptions commands;              // defaults but under automation
};

inline constexpr const char* kTitle = identity::kProductName.data();
inline constexpr int kWidth = 640;
inline constexpr int kHeight = 520;

// Creates the one window, loads the page and runs the GTK main loop until the window
// closes. GTK must already be initialised. Returns the process exit status.
int run_window(const WindowOptions& options, std::span<const assets::PackedAsset> page);

}  // namespace velmar::shell
