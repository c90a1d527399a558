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

struct EnvFileOptions {
  paths::Env env = paths::system_env();
  // The wall clock in seconds since the epoch, which names the backup of a malformed
  // velmar.yml; tests pin it.
  std::optional<std::int64_t> now_secs;
};

// Writes the provider keys and the platform variables into ~/.velmar/local/.env (mode 0600)
// and updates velmar.yml for the first non-blank key. Returns the path of the .env file.
// Each file is read only when it is a regular file reached without a link, or through a link
// the user keeps there (user_files::where_kept), and is replaced whole through a temporary
// sibling of the file itself, so a failed write leaves the old file as it was and any other
// link at either name is replaced, never written through.
Result<std::string> write_env_file(const ProviderKeys& keys, const EnvFileOptions& options = {});

// True when the .env file holds a provider key whose value is not blank. Asked first by
// every road: in a process that holds the installer lock it also removes the temporary
// files a killed write of a user file left (user_files::remove_stale_temps).
Result<bool> env_file_has_provider_key(const EnvFileOptions& options = {});

Result<std::string> env_file_location(const EnvFileOptions& options = {});

// "http://localhost:{port}" with the playground port configured in .env when it is a number
// from 1 to 65535, else with the default port 15200.
Result<std::string> playground_url(const EnvFileOptions& options = {});

}  // namespace velmar::commands
