#pragma once
// The product's environment file (.env) and configuration file (velmar.yml): writing the
// provider key and the fixed local ports, and reading them back.
//
// The line model below is usable on its own: it edits a .env text in place, keeping every
// line it does not set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// One line of an environment file. An entry is a line with "=" whose text before the first
// "=", trimmed, is non-empty and does not start with "#"; every other line is kept verbatim.
struct EnvItem {
  std::optional<std::string> key;  // the trimmed key, set for entries only
  std::string text;                // an entry's value (verbatim), or the whole other line
};

class EnvLines {
 public:
  // Lines are split at LF; a CR right before an LF goes with it; a final LF adds no item.
  static EnvLines parse(std::string_view text);

  const std::vector<EnvItem>& items() const { return items_; }

  // The value of the first entry with `key`, if any.
  std::optional<std::string_view> first_value(std::string_view key) const;
  bool has(std::string_view key) const { return last_.contains(std::string(key)); }

  // Update-or-append: replaces the value of the last entry with `key` in place, or appends
  // a new entry at the end.
  void set(std::string_view key, std::string value);

  // Entries as key=value, other lines verbatim, each ended by one LF.
  std::string render() const;

 private:
  std::vector<EnvItem> items_;
  std::unordered_map<std::string, std::size_t> last_;  // key -> index of its last entry
};

// Trims Unicode white space at both ends (bytes that are not valid UTF-8 count as text).
std::string_view trim_space(std::string_view s);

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
                                   const paths::HomeSource& home = paths::system_home_source(),
                                   std::optional<std::int64_t> now_secs = std::nullopt);

// True when the .env file holds a provider key whose value is not blank.
Result<bool> env_file_has_provider_key(const paths::HomeSource& home = paths::system_home_source());

Result<std::string> env_file_location(const paths::HomeSource& home = paths::system_home_source());

// "http://localhost:{port}" with the playground port configured in .env (15200 by default).
Result<std::string> playground_url(const paths::HomeSource& home = paths::system_home_source());

}  // namespace velmar::commands
