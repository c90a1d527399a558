/*
 * Answers window queries by asking GTK and GDK afresh on each call; the host stores nothing but a
 * weak pointer to the window. A query first checks, directly or through frame_extents(), that the
 * window is alive, and otherwise returns the error from gone(). Sizes and positions come from GTK
 * in logical pixels and leave multiplied by a scale factor: the window's own through scaled(), or
 * each monitor's own in monitors(). The calls touch GTK, so they belong on the thread that runs
 * its main loop.
 */
#include "shell/gtk_window_host.hpp"

#include <cstdlib>
#include <string_view>

namespace velmar::shell {

namespace {

using bridge::Monitor;
using bridge::WindowFlag;
using bridge::WindowPosition;
using bridge::WindowSize;

class GtkWindowHost final : public bridge::WindowHost {
 public:
  explicit GtkWindowHost(GtkWindow* window) : window_(window) {
    // GObject sets window_ to null when the window is disposed. It remembers the address of this
    // member, so the host must stay where it was built, as it does under make_shared.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  ~GtkWindowHost() override {
    // A window that outlives the host would otherwise write null into freed memory. Once window_
    // is null the registration has already been used up.
    if (window_ != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }

  Result<std::string> title() override {
    if (!alive()) return gone();
    const char* t = gtk_window_get_title(window_);
    return std::string(t ? t : "");
  }

  // The rule the web view applies to prefers-color-scheme, so the page and the query agree.
  Result<std::string> theme() override {
    if (!alive()) return gone();
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
    gboolean prefer_dark = FALSE;
    char* name = nullptr;
    // g_object_get hands out a copy of the theme name, hence the g_free below.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    bool dark = prefer_dark || (name != nullptr && std::string_view(name).ends_with("-dark"));
    g_free(name);
    // The variable is asked only when the settings did not say dark: GTK_THEME=Adwaita:dark then
    // counts, but a light GTK_THEME does not undo a dark setting.
    if (!dark) {
      const char* env = std::getenv("GTK_THEME");
      dark = env != nullptr && std::string_view(env).ends_with(":dark");
    }
    return std::string(dark ? "dark" : "light");
  }

  Result<WindowSize> inner_size() override {
    if (!alive()) return gone();
    // The window holds only the web view: its client area is the window's allocation.
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(window_), &a);
    return WindowSize{scaled(a.width), scaled(a.height)};
  }

  Result<WindowSize> outer_size() override {
    auto frame = frame_extents();
    if (!frame) return fail(frame.error());
    return WindowSize{scaled(frame->width), scaled(frame->height)};
  }

  Result<WindowPosition> inner_position() override {
    if (!alive()) return gone();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return WindowPosition{};
    gint x = 0, y = 0;
    // The origin is relative to the root window, so this is a position on the desktop.
    gdk_window_get_origin(gdk, &x, &y);
    return WindowPosition{scaled(x), scaled(y)};
  }

  Result<WindowPosition> outer_position() override {
    auto frame = frame_extents();
    if (!frame) return fail(frame.error());
    return WindowPosition{scaled(frame->x), scaled(frame->y)};
  }

  Result<std::vector<Monitor>> monitors() override {
    if (!alive()) return gone();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      // Uses the monitor's own scale rather than scaled(), since monitors may differ: an x of 1920
      // on a monitor of scale 2 is reported as 3840.
      const int scale = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      out.push_back({model ? model : "",
                     {std::int64_t{g.x} * scale, std::int64_t{g.y} * scale},
                     {std::int64_t{g.width} * scale, std::int64_t{g.height} * scale},
                     static_cast<double>(scale)});
    }
    return out;
  }

  Result<WindowPosition> cursor_position() override {
    if (!alive()) return gone();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // A display without a seat ends in the same error as a seat without a pointer.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("no pointer device");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return WindowPosition{scaled(x), scaled(y)};
  }

  Result<double> scale_factor() override {
    if (!alive()) return gone();
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }

  Result<bool> flag(WindowFlag which) override {
    if (!alive()) return gone();
    GtkWidget* w = GTK_WIDGET(window_);
    GdkWindow* gdk = gtk_widget_get_window(w);
    // Without a GDK window the state is empty, so the flags read from it come out false.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    switch (which) {
      case WindowFlag::always_on_top:
        return (state & GDK_WINDOW_STATE_ABOVE) != 0;
      case WindowFlag::closable:
        return gtk_window_get_deletable(window_) != FALSE;
      case WindowFlag::decorated:
        return gtk_window_get_decorated(window_) != FALSE;
      case WindowFlag::enabled:
        return gtk_widget_is_sensitive(w) != FALSE;
      case WindowFlag::focused:
        return gtk_window_is_active(window_) != FALSE;
      case WindowFlag::fullscreen:
        return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      case WindowFlag::maximizable:
        // A window of fixed size cannot be maximized.
        return gtk_window_get_resizable(window_) != FALSE;
      case WindowFlag::maximized:
        return gtk_window_is_maximized(window_) != FALSE;
      case WindowFlag::minimizable:
        return true;  // GTK offers no way to take minimizing away from a normal window
      case WindowFlag::minimized:
        return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      case WindowFlag::resizable:
        return gtk_window_get_resizable(window_) != FALSE;
      case WindowFlag::visible:
        return gtk_widget_get_visible(w) != FALSE;
    }
    // Reached only by a value that matches none of the cases above.
    return false;
  }

  // What a double click on the title bar does: restore a maximized window, maximize one
  // that may be maximized, leave a fixed-size window alone.
  Result<void> toggle_maximize() override {
    if (!alive()) return gone();
    // Either call is a request to the window manager, so success here does not mean that the state
    // has changed yet.
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else if (gtk_window_get_resizable(window_))
      gtk_window_maximize(window_);
    return {};
  }

 private:
  // A window that exists but is not realized fails the queries as well, so a host may be created
  // early but answers only once the window has been realized.
  bool alive() const { return window_ != nullptr && gtk_widget_get_realized(GTK_WIDGET(window_)); }
  static std::unexpected<std::string> gone() { return fail("window main is not available"); }

  // Widens before multiplying, so the product is computed in 64 bits: 640 at scale 2 gives 1280.
  std::int64_t scaled(int logical) const {
    return std::int64_t{logical} * gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  }

  // The window with the window manager's frame, still in logical pixels: the callers scale it. It
  // stays all zero when there is no GDK window.
  Result<GdkRectangle> frame_extents() {
    if (!alive()) return gone();
    GdkRectangle r{};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
      gdk_window_get_frame_extents(gdk, &r);
    return r;
  }

  GtkWindow* window_;
};

}  // namespace

std::shared_ptr<bridge::WindowHost> gtk_window_host(GtkWindow* window) {
  return std::make_shared<GtkWindowHost>(window);
}

}  // namespace velmar::shell
