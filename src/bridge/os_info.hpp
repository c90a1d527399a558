#pragma once
// Operating-system information the page may ask for. The host name is deliberately not
// among it.
#include <optional>
#include <string>

#include "support/paths.hpp"

namespace velmar::os_info {

// The CPU architecture of this build: "x86_64", "aarch64", ...
std::string arch();
// The extension of executables without a dot: "" on Linux and macOS.
std::string exe_extension();
// "unix" or "windows".
std::string family();
// The user's locale as a BCP 47 tag ("en-US") from LC_ALL, LC_MESSAGES or LANG, in that
// order; none for the C/POSIX locale or when nothing is set.
std::optional<std::string> locale(const paths::Env& env = paths::system_env());
// "linux" or "macos". The platform name is the same word.
std::string type();
std::string platform();
// The version of the running system (the kernel release on Linux).
std::string version();

}  // namespace velmar::os_info
