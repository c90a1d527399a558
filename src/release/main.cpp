/*
 * Passes the whole command line to the release tool and exits with its status.
 */
#include <string>
#include <vector>

#include "release/release.hpp"

int main(int argc, char** argv) {
  return velmar::release::run(std::vector<std::string>(argv, argv + argc));
}
