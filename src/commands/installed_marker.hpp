#pragma once
// The .installed marker: which release is installed and when it was recorded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// The marker is read only up to this size; a larger file is not a usable marker.
inline constexpr std::size_t kMaxMarkerBytes = 1024 * 1024;

struct InstalledMarker {
  std::string version;
  std::string installed_at;
};
void to_json(Json& j, const InstalledMarker& m);

// Null when there is no usable marker: missing, not a regular file reached without a link,
// too large or not text (all left alone), or malformed (deleted).
Result<std::optional<InstalledMarker>> read_installed(const paths::Env& home = paths::system_env());

// Writes .installed.tmp afresh (whatever was at that name is removed, never written through)
// and renames it over .installed. `now_secs` is the wall clock in seconds since the epoch;
// tests pin it.
Result<void> write_installed(const std::string& version,
                             const paths::Env& home = paths::system_env(),
                             std::optional<std::int64_t> now_secs = std::nullopt);

}  // namespace velmar::commands
