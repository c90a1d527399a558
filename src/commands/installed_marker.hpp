#pragma once
// The .installed marker: which release is installed and when it was recorded.
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

struct InstalledMarker {
  std::string version;
  std::string installed_at;
};
void to_json(Json& j, const InstalledMarker& m);

Result<std::optional<InstalledMarker>> read_installed(
    const paths::Env& home = paths::system_env());

// `now_secs` is the wall clock in seconds since the epoch; tests pin it.
Result<void> write_installed(const std::string& version,
                             const paths::Env& home = paths::system_env(),
                             std::optional<std::int64_t> now_secs = std::nullopt);

// ISO 8601 UTC with whole seconds and a Z suffix; negative times count as the epoch.
std::string format_utc_timestamp(std::int64_t secs_since_epoch);

}  // namespace velmar::commands
