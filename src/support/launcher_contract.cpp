#include "support/launcher_contract.hpp"

#include <unistd.h>

#include <array>
#include <string>

#include "support/fs.hpp"

namespace velmar::launcher {

namespace {

constexpr std::string_view kLauncherName = "velmar-launcher";

bool names_launcher(std::string_view path) {
  // A deleted executable reads as "<path> (deleted)"; it is no longer our launcher's file.
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kLauncherName;
}

}  // namespace

std::optional<pid_t> read_launcher_pid(const std::filesystem::path& pid_file) {
  auto text = fsx::read_regular_file(pid_file, kPidFileMaxBytes);
  if (!text) return std::nullopt;
  return parse_launcher_pid(*text);
}

bool is_launcher_process(pid_t pid) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0 && names_launcher(std::string_view(buf.data(), static_cast<size_t>(n)))) return true;

  // The command line is NUL-separated words; only the first two are looked at.
  auto cmdline = fsx::read_regular_file(proc + "/cmdline", 64 * 1024);
  if (!cmdline) return false;
  std::string_view rest = *cmdline;
  for (int word = 0; word < 2 && !rest.empty(); ++word) {
    const auto end = rest.find('\0');
    if (names_launcher(rest.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace velmar::launcher
