#include "commands/env_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "commands/env_file_yaml.hpp"
#include "support/fs.hpp"
#include "support/install_lock.hpp"
#include "support/text.hpp"
#include "support/user_files.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;
using env_yaml::Provider;

// ---- the commands -------------------------------------------------------------------------

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kPlaygroundVar = "VELMAR_PORT_PLAYGROUND";
constexpr const char* kDefaultPlaygroundPort = "15200";

struct ProviderVar {
  const char* name;
  std::optional<std::string> ProviderKeys::*key;
  Provider provider;
};
constexpr std::array<ProviderVar, 4> kProviderVars = {{
    {"ANTHROPIC_API_KEY", &ProviderKeys::anthropic, Provider::anthropic},
    {"OPENAI_API_KEY", &ProviderKeys::openai, Provider::openai},
    {"GEMINI_API_KEY", &ProviderKeys::gemini, Provider::gemini},
    {"GROQ_API_KEY", &ProviderKeys::groq, Provider::groq},
}};

constexpr std::array<std::pair<const char*, const char*>, 10> kPlatformVars = {{
    {"VELMAR_LOCAL_ONLY", "true"},
    {"LINK_DEV_MODE", "true"},
    {"VELMAR_PORT_VELMAR", "18080"},
    {"VELMAR_PORT_LINK", "13100"},
    {"VELMAR_PORT_WEBHOOK_TUNNEL", "19090"},
    {kPlaygroundVar, kDefaultPlaygroundPort},
    {"VELMARD_URL", "http://localhost:18080"},
    {"EXTERNAL_DAEMON_URL", "http://localhost:18080"},
    {"EXTERNAL_TUNNEL_URL", "http://localhost:19090"},
    {"LINK_SERVICE_URL", "http://localhost:13100"},
}};

// The file as UTF-8 text, or nullopt when nothing is there. Only a regular file reached
// without a link is read, without blocking and within the size bound: a FIFO, a device or a
// link planted at the name is a read error, never followed and never waited on.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return std::optional<std::string>{};
  auto bytes = fsx::read_regular_file(path, kMaxEnvFileBytes);
  if (!bytes) return fail(bytes.error());
  if (!paths::is_valid_utf8(*bytes)) return fail(kNotUtf8);
  return std::optional<std::string>{std::move(*bytes)};
}

// The port when `text` is a number from 1 to 65535, bare or in one pair of matching quotes
// (as .env files often write values). Anything else could make the URL name another host
// ("localhost:@evil.example") or another path.
std::optional<unsigned> port_number(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  auto port = text::decimal(text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<unsigned>(*port);
}

std::int64_t clock_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::string> write_env_file(const ProviderKeys& keys, const EnvFileOptions& o) {
  auto path = paths::product_file(".env", o.env);
  if (!path) return fail(path.error());

  // A line break would split the key over two lines and inject the rest as a line of its
  // own; the message names the variable only, never the key.
  for (const auto& var : kProviderVars) {
    const auto& key = keys.*var.key;
    if (key && key->find_first_of("\r\n") != std::string::npos)
      return fail(std::string("Invalid value for ") + var.name + ": contains a line break");
  }

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("Failed to create .velmar/local dir: " + fsx::error_text(ec));

  // A file we cannot read is not rewritten: treating it as empty would drop the user's lines.
  const fs::path kept = user_files::where_kept(*path);
  auto old = read_text(kept);
  if (!old) return fail("read .env: " + old.error());
  auto lines = EnvLines::parse(old->value_or(""));

  for (const auto& var : kProviderVars)
    if (const auto& key = keys.*var.key) lines.set(var.name, *key);
  for (const auto& [name, value] : kPlatformVars) lines.set(name, value);

  // The file holds an API key: it is replaced whole by a sibling created 0600, so the key is
  // never readable by others, a failed write leaves the old file, and a link is not followed.
  const std::string text = lines.render();
  if (text.size() > kMaxEnvFileBytes)
    return fail("Failed to write .env file: " + fsx::error_text(EFBIG));
  if (auto w = fsx::replace_file(kept, text, 0600); !w)
    return fail("Failed to write .env file: " + w.error());

  auto written = read_text(kept);
  if (!written) return fail("verify .env after write: " + written.error());
  if (!*written || (*written)->find("VELMAR_LOCAL_ONLY") == std::string::npos)
    return fail(".env at " + path->string() +
                " did not contain expected platform vars after write");

  const ProviderVar* chosen = nullptr;
  for (const auto& var : kProviderVars) {
    const auto& key = keys.*var.key;
    if (key && !trim_space(*key).empty()) {
      chosen = &var;
      break;
    }
  }
  if (chosen == nullptr) return path->string();

  if (!path->has_parent_path()) return fail(".env path has no parent");
  auto updated = env_yaml::update_velmar_yml(
      path->parent_path() / "velmar.yml", chosen->provider,
      std::max<std::int64_t>(0, o.now_secs.value_or(clock_secs())), std::cerr);
  if (!updated) return fail(updated.error());
  return path->string();
}

Result<bool> env_file_has_provider_key(const EnvFileOptions& o) {
  auto path = paths::product_file(".env", o.env);
  if (!path) return fail(path.error());
  // Every road asks this first: what a killed write of .env or velmar.yml left beside them
  // goes here, while no other installer can be writing them.
  if (install_lock::claimed()) user_files::remove_stale_temps(path->parent_path());
  auto text = read_text(user_files::where_kept(*path));
  if (!text) return fail("read .env: " + text.error());
  if (!*text) return false;
  auto lines = EnvLines::parse(**text);
  for (const auto& item : lines.items()) {
    if (!item.key || trim_space(item.text).empty()) continue;
    for (const auto& var : kProviderVars)
      if (*item.key == var.name) return true;
  }
  return false;
}

Result<std::string> env_file_location(const EnvFileOptions& o) {
  auto path = paths::product_file(".env", o.env);
  if (!path) return fail(path.error());
  return path->string();
}

Result<std::string> playground_url(const EnvFileOptions& o) {
  auto path = paths::product_file(".env", o.env);
  if (!path) return fail(path.error());
  std::string port = kDefaultPlaygroundPort;
  // Any read failure falls back to the default port; the first entry decides.
  if (auto text = read_text(user_files::where_kept(*path)); text && *text) {
    auto lines = EnvLines::parse(**text);
    if (auto value = lines.first_value(kPlaygroundVar))
      if (auto number = port_number(trim_space(*value))) port = std::to_string(*number);
  }
  return "http://localhost:" + port;
}

}  // namespace velmar::commands
