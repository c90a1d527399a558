#pragma once
// The product's environment file (.env) and configuration file (velmar.yml): writing the
// provider key and the fixed local ports, and reading them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/env_lines.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// The user's key for each provider; null leaves that provider's variable as it is.
struct ProviderKeys {
  std::optional<std::string> anthropic;
  std::optional<std::string> openai;
  std::optional<std::string> gemini;
  std::optional<std::string> groq;
};

// Writes the provider keys and the platform variables into ~/.velmar/local/.env (mode 0600)
// and updates velmar.yml for the first non-blank key. Returns the path of the .env file.
// `now_secs` names the backup of a malformed velmar.yml; tests pin it.
Result<std::string> write_env_file(const ProviderKeys& keys,
                                   const paths::Env& home = paths::system_env(),
                                   std::optional<std::int64_t> now_secs = std::nullopt);

// True when the .env file holds a provider key whose value is not blank.
Result<bool> env_file_has_provider_key(const paths::Env& home = paths::system_env());

Result<std::string> env_file_location(const paths::Env& home = paths::system_env());

// "http://localhost:{port}" with the playground port configured in .env (15200 by default).
Result<std::string> playground_url(const paths::Env& home = paths::system_env());

}  // namespace velmar::commands
