// The reference for the first-paint benchmark: a bare GTK window with a WebKitGTK view of
// the installer's size showing a static page, timed exactly as the installer's probe is.
//   bare_view PAGE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Milliseconds since the kernel started this process.
double process_uptime_ms() {
  unsigned long long start_ticks = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    // The command name in parentheses may itself hold spaces or ")", so counting starts at the
    // last ")", which closes field 2. Twenty spaces further on, p stands just before field 22, the
    // start time in clock ticks since boot.
    for (int field = 2; p && field < 22; ++field) p = std::strchr(p + 1, ' ');
    if (p) start_ticks = std::strtoull(p + 1, nullptr, 10);
  }
  timespec now{};
  // The boot clock also counts time spent suspended, as the start ticks do, so the two can be
  // subtracted. At 100 ticks per second, a start of 250 ticks is 2500 ms.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 -
         start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The signal also fires for earlier stages of the load.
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_view PAGE.html\n");
    return 2;
  }
  // Reading the page falls inside the measured time, which runs from process start.
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream page;
  page << in.rdbuf();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // A window that cannot be resized takes its size from its child's request.
  gtk_widget_set_size_request(GTK_WIDGET(view), 640, 520);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Connected before the load starts, so that no stage of it is missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_html(view, page.str().c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
