#pragma once
// The product's environment file (.env) and configuration file (velmar.yml): writing the
// provider key and the fixed local ports, and reading them back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/env_lines.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// .env and velmar.yml are read only up to this size; a larger file is a read error, and a
// text that would grow past it is not written.
inline constexpr std::size_t kMaxEnvFileBytes = 1024 * 1024;

// The user's key for each provider; null leaves that provider's variable as it is.
struct ProviderKeys {
  std::optional<std::string> anthropic;
  std::optional<std::string> openai;
  std::optional<std::string> gemini;
  std::optional<std::string> groq;
};

// Writes the provider keys and the platform variables into ~/.velmar/local/.env (mode 0600)
// and updates velmar.yml for the first non-blank key. Returns the path of the .env file.
// Both files are read only when they are regular files reached without a link, and are
// replaced whole through a temporary sibling, so a failed write leaves the old file as it was
// and a link at either name is replaced, never written through.
// `now_secs` names the backup of a malformed velmar.yml; tests pin it.
Result<std::string> write_env_file(const ProviderKeys& keys,
                                   const paths::Env& home = paths::system_env(),
                                   std::optional<std::int64_t> now_secs = std::nullopt);

// True when the .env file holds a provider key whose value is not blank.
Result<bool> env_file_has_provider_key(const paths::Env& home = paths::system_env());

Result<std::string> env_file_location(const paths::Env& home = paths::system_env());

// "http://localhost:{port}" with the playground port configured in .env when it is a number
// from 1 to 65535, else with the default port 15200.
Result<std::string> playground_url(const paths::Env& home = paths::system_env());

}  // namespace velmar::commands
