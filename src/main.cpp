#include "shell/app.hpp"
#include "terminal/terminal.hpp"

int main(int argc, char** argv) {
  // The command line is read before anything of the window exists, so help, the terminal
  // install and the uninstall work without a display.
  if (auto status = velmar::terminal::dispatch(argc, argv)) return *status;
  return velmar::shell::run(argc, argv);
}
