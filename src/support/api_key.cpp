#include "support/api_key.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmar::api_key {

namespace {

std::optional<std::string>& slot() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

void take_from_environment() {
  const std::size_t name_len = std::strlen(kVariable);
  // Every copy, should the environment name it twice; the first is the one getenv would give.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    char* entry = *e;
    if (std::strncmp(entry, kVariable, name_len) != 0 || entry[name_len] != '=') continue;
    if (!slot()) slot() = std::string(entry + name_len + 1);
    // The process's own copy too (it stays readable in /proc/<pid>/environ otherwise).
    std::memset(entry + name_len + 1, 0, std::strlen(entry + name_len + 1));
  }
  ::unsetenv(kVariable);
}

const std::optional<std::string>& taken() {
  return slot();
}

}  // namespace velmar::api_key
