#include "host/app.hpp"

int main(int argc, char** argv) {
  return velmar::host::run(argc, argv);
}
