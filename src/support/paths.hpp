#pragma once
// Where the product lives. Every command resolves its paths through these rules.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar::paths {

namespace fs = std::filesystem;

// The environment a command reads: variables (HOME, TMPDIR, VELMAR_LAUNCHER_HOME, ...) and
// the user database's home directory. Tests pass their own; production reads the process.
//
// Every command has one signature: `(arguments…, const XOptions& options = {})`, where the
// family's XOptions holds what a test moves and production leaves alone: `env` (this struct,
// defaulting to system_env()), the limits and clocks (a `limits` struct or a pinned time)
// and, for a background command, its `stop` token. The command table passes only the stop.
struct Env {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::optional<std::string>()> user_db_home;
};
const Env& system_env();

// HOME when set and not empty (unchanged), else the user database's entry, else none.
std::optional<fs::path> home_dir(const Env& src = system_env());

// ~/.velmar/local: "Cannot resolve home directory" / "Install path is not valid UTF-8".
Result<std::string> install_dir(const Env& src = system_env());
// ~/.velmar/local/bin: errors of install_dir, or "Bin path is not valid UTF-8".
Result<std::string> bin_dir(const Env& src = system_env());
// VELMAR_LAUNCHER_HOME when set, valid UTF-8 and not empty; else ~/.velmar/local.
Result<fs::path> velmar_home_dir(const Env& src = system_env());
// Never fails: falls back to /tmp as the home directory.
fs::path lenient_install_dir(const Env& src = system_env());
// Product home under a home directory, without any checks.
fs::path product_home(const fs::path& home);
// The installer's own log under the product home: its command calls and the tools' reports.
fs::path installer_log(const fs::path& product_home);
// The file `name` in the product home: "Could not determine home directory" without a home.
Result<fs::path> product_file(std::string_view name, const Env& src = system_env());

// TMPDIR when set and not empty, else the OS's per-user temp dir, else /tmp.
fs::path temp_dir(const Env& src = system_env());

// Where downloads and their checkpoints live: "velmar-installer-{uid}" in temp_dir(), a
// folder of this user's alone, so that nothing another user plants in a shared temp dir
// stands at a download's name. Created with mode 0700 when missing; used only when it is a
// real folder (never a link) owned by this user, and its mode narrowed to 0700 when wider.
// When that cannot be had, "velmar-installer/tmp" under XDG_CACHE_HOME (else ~/.cache),
// made and checked alike. Fails with both reasons.
Result<fs::path> private_temp_dir(const Env& src = system_env());

bool is_valid_utf8(std::string_view bytes);

}  // namespace velmar::paths
