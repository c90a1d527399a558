#pragma once
// What the page may ask of its window: read-only queries and the title-bar maximize toggle.
// The shell implements it on the real window; the bridge stays free of GTK. Every call is
// made on the thread that runs the window (window facilities are inline).
#include <cstdint>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace velmar::bridge {

// In physical pixels; divide by the scale factor for logical points.
struct WindowSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
struct WindowPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
struct Monitor {
  std::string name;  // may be empty when the display gives none
  WindowPosition position;
  WindowSize size;
  double scale_factor = 1;
};
void to_json(Json& j, const WindowSize& s);
void to_json(Json& j, const WindowPosition& p);
void to_json(Json& j, const Monitor& m);

enum class WindowFlag {
  always_on_top,
  closable,
  decorated,
  enabled,
  focused,
  fullscreen,
  maximizable,
  maximized,
  minimizable,
  minimized,
  resizable,
  visible,
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Each fails only when the window no longer exists.
  virtual Result<std::string> title() = 0;
  virtual Result<std::string> theme() = 0;  // "light" or "dark"
  virtual Result<WindowSize> inner_size() = 0;
  virtual Result<WindowSize> outer_size() = 0;
  virtual Result<WindowPosition> inner_position() = 0;
  virtual Result<WindowPosition> outer_position() = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<WindowPosition> cursor_position() = 0;  // on the screen
  virtual Result<double> scale_factor() = 0;
  virtual Result<bool> flag(WindowFlag which) = 0;
  virtual Result<void> toggle_maximize() = 0;
};

}  // namespace velmar::bridge
