#include "shell/app.hpp"

int main(int argc, char** argv) {
  return velmar::shell::run(argc, argv);
}
