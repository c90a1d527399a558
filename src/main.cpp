#include "shell/app.hpp"
#include "support/api_key.hpp"
#include "support/stop_signals.hpp"
#include "terminal/terminal.hpp"

namespace {

// Runs before the constructors of the shared libraries, some of which (the web engine's)
// start threads: every thread of the process then starts with the stop signals blocked, and
// only the front end's watcher thread takes them.
void block_stop_signals(int, char**, char**) {
  velmar::stop_signals::block();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*kBlockStopSignals)(int, char**, char**) = block_stop_signals;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or child exists: nothing started later inherits the key.
  velmar::api_key::take_from_environment();
  // The command line is read before anything of the window exists, so help, the terminal
  // install and the uninstall work without a display.
  if (auto status = velmar::terminal::dispatch(argc, argv)) return *status;
  return velmar::shell::run(argc, argv);
}
