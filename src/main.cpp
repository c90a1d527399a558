#include "shell/app.hpp"
#include "support/api_key.hpp"
#include "terminal/terminal.hpp"

int main(int argc, char** argv) {
  // Before any thread or child exists: nothing started later inherits the key.
  velmar::api_key::take_from_environment();
  // The command line is read before anything of the window exists, so help, the terminal
  // install and the uninstall work without a display.
  if (auto status = velmar::terminal::dispatch(argc, argv)) return *status;
  return velmar::shell::run(argc, argv);
}
