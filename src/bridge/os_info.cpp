/*
 * Reports the platform facts fixed when the build is compiled, plus two read at run time: the
 * user's locale from the environment and the kernel release.
 */
#include "bridge/os_info.hpp"

#include <sys/utsname.h>

namespace velmar::os_info {

std::string arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string exe_extension() {
  return "";
}

std::string family() {
  return "unix";
}

std::optional<std::string> locale(const paths::Env& env) {
  std::optional<std::string> value;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = env.getenv(var);
    if (value && !value->empty()) break;
    // An empty variable counts as unset and the next is tried, but a set one ends the search:
    // LC_ALL=C hides LANG=en_US.
    value.reset();
  }
  if (!value) return std::nullopt;
  // language[_territory][.codeset][@modifier]
  std::string tag = value->substr(0, value->find_first_of(".@"));
  // "en_US.UTF-8" has become "en_US" here and ends as "en-US"; "C.UTF-8" has become "C" and gives
  // none.
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  for (char& c : tag) {
    if (c == '_') c = '-';
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return tag;
}

std::string type() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string platform() {
  return type();
}

std::string version() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.release;
}

}  // namespace velmar::os_info
