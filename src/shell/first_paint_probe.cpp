/*
 * Times start-up from process creation to a page load. Once attached to a web view, the handler
 * waits for the load to finish and runs a script there; the script's completion prints the elapsed
 * milliseconds to stderr and ends the GTK main loop.
 */
#include "shell/first_paint_probe.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace velmar::shell {

namespace {

// Milliseconds since the kernel started this process, so loading the binary counts too.
double process_uptime_ms() {
  unsigned long long start_ticks = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The program name may itself hold spaces or parentheses, so counting starts at the last ')',
    // which ends field 2; twenty spaces on, p + 1 is field 22, the start time.
    const char* p = std::strrchr(buf, ')');
    for (int field = 2; p && field < 22; ++field) p = std::strchr(p + 1, ' ');
    if (p) start_ticks = std::strtoull(p + 1, nullptr, 10);
  }
  timespec now{};
  // Start ticks count from boot, suspend included, as this clock does.
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  // At 100 ticks a second, 250 ticks are 2500 ms.
  return now_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(
      view, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))", -1,
      nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer) {
        std::fprintf(stderr, "first-paint-ms %.1f\n", process_uptime_ms());
        gtk_main_quit();
      },
      nullptr);
}

}  // namespace

// Being set is enough, even to an empty value.
bool first_paint_probe_requested() {
  return std::getenv(kFirstPaintSwitch) != nullptr;
}

// Attach before loading starts, or the finished event can be missed.
void attach_first_paint_probe(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace velmar::shell
