#pragma once
// Makes sure the Claude Code command-line tool is present: an existing copy is used as it
// is; otherwise the vendor's install script is fetched and run, and the tool looked for
// again.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct ClaudeInstallResult {
  std::string path;
  bool installed_now = false;
};
void to_json(Json& j, const ClaudeInstallResult& r);

inline constexpr const char* kClaudeInstallUrl = "https://claude.ai/install.sh";
// The vendor's published one-liner, for users who install the tool by hand.
inline constexpr const char* kClaudeInstallCommand =
    "curl -fsSL https://claude.ai/install.sh | bash";
// Lines of the script's standard output that a failure message ends with.
inline constexpr std::size_t kClaudeTailLines = 8;

// Places searched after PATH and the home directory.
inline const std::vector<std::filesystem::path>& claude_fixed_places() {
  static const std::vector<std::filesystem::path> places = {"/opt/homebrew/bin/claude",
                                                            "/usr/local/bin/claude"};
  return places;
}

struct ClaudeLimits {
  std::chrono::milliseconds install{std::chrono::minutes(10)};
};

struct ClaudeOptions {
  paths::Env env = paths::system_env();
  ClaudeLimits limits;
  // Requested when the installer shuts down: the running install step is killed.
  std::stop_token stop;
  std::vector<std::filesystem::path> fixed_places = claude_fixed_places();
};

// The first of: an executable "claude" in a PATH directory; ~/.local/bin/claude;
// ~/.claude/local/claude; then each of `fixed_places`. Those after PATH need only be regular
// files (links followed) and are not searched without a home directory.
std::optional<std::filesystem::path> discover_claude(
    const paths::Env& env, const std::vector<std::filesystem::path>& fixed_places);

Result<ClaudeInstallResult> ensure_claude_code(const ClaudeOptions& options = {});

}  // namespace velmar::commands
