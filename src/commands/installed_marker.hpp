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

struct InstalledOptions {
  paths::Env env = paths::system_env();
  // The wall clock in seconds since the epoch, which dates the marker; tests pin it.
  std::optional<std::int64_t> now_secs;
};

// Null when there is no usable marker: missing, not a regular file reached without a link,
// too large or not text (all left alone), or malformed (deleted).
Result<std::optional<InstalledMarker>> read_installed(const InstalledOptions& options = {});

// Whether the launcher the marker stands for is in place: velmar-launcher at the top of the
// install directory, or in its application bundle, as a regular file. A marker without it
// is an installation to repair (the update road), never one that is up to date.
Result<bool> launcher_installed(const InstalledOptions& options = {});

// Writes .installed.tmp afresh (whatever was at that name is removed, never written through)
// and renames it over .installed.
Result<void> write_installed(const std::string& version, const InstalledOptions& options = {});

}  // namespace velmar::commands
