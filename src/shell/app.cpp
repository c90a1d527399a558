#include "shell/app.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "bridge/cli.hpp"
#include "bridge/identity.hpp"
#include "shell/gio_open.hpp"
#include "shell/window.hpp"

namespace velmar::shell {

namespace {

// The page must at least have its document; anything less is a broken build.
bool page_is_complete(std::span<const assets::PackedAsset> page) {
  for (const auto& a : page)
    if (a.name == "index.html") return static_cast<bool>(assets::inflate(a));
  return false;
}

// The window's automated tests shorten the health wait's soft and hard deadlines to reach
// the time-out view in seconds: "SOFT_MS,HARD_MS" in VELMAR_AUTOMATION_HEALTH_DEADLINES_MS,
// read only under --automation, so that no user's run can change them.
void apply_automation_deadlines(WindowOptions& options) {
  const char* text = std::getenv("VELMAR_AUTOMATION_HEALTH_DEADLINES_MS");
  if (!options.automation || text == nullptr) return;
  long long soft = 0;
  long long hard = 0;
  char rest = 0;
  if (std::sscanf(text, "%lld,%lld%c", &soft, &hard, &rest) != 2 || soft <= 0 || hard < soft) {
    std::cerr << "ignoring VELMAR_AUTOMATION_HEALTH_DEADLINES_MS: expected SOFT_MS,HARD_MS\n";
    return;
  }
  options.commands.wait_limits.soft_deadline = std::chrono::milliseconds(soft);
  options.commands.wait_limits.hard_deadline = std::chrono::milliseconds(hard);
}

}  // namespace

int run(int argc, char** argv) {
  WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--invoke") {
      if (i + 1 >= argc) {
        std::cerr << "usage: velmar-installer --invoke COMMAND ['JSON-ARGS']\n";
        return 2;
      }
      return cli::run_invoke(argv[i + 1], i + 2 < argc ? argv[i + 2] : "{}", gio_launcher());
    }
    if (arg == "--automation") options.automation = true;
    if (arg == "--version") {
      std::cout << "velmar-installer " << identity::kVersion << "\n";
      return 0;
    }
  }
  if (const char* url = std::getenv("VELMAR_MANIFEST_URL_OVERRIDE"))
    options.manifest_url_override = url;
  apply_automation_deadlines(options);

  const auto page = assets::page_assets();
  if (!page_is_complete(page)) {
    std::cerr << "the generated application context panicked during creation: "
                 "the page assets are missing or corrupt\n";
    return 101;
  }
  // The identifier names the program to the desktop (window class, WebKit's own folders).
  g_set_prgname(std::string(identity::kAppId).c_str());
  g_set_application_name(kTitle);
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr
        << "error while running velmar installer application: cannot open display\n"
           "The installer's window needs a graphical session (an X11 or Wayland display).\n"
           "On a machine without one, install from the terminal: velmar-installer --headless\n";
    return 1;
  }
  return run_window(options, page);
}

}  // namespace velmar::shell
