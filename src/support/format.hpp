#pragma once
// Sizes written for people, exactly as the page writes them (its formatBytes), so that a
// size in a native message reads the same as one the page shows; timestamps as files keep them.
#include <cstdint>
#include <string>

namespace velmar::format {

// "1023 B", "1.5 KB", "5.3 MB", "1.50 GB": binary units; one decimal for KB and MB, two for
// GB; a tie rounds up, as the page's number formatting does.
std::string bytes(std::uint64_t n);

// ISO 8601 UTC with whole seconds and a Z suffix ("2025-03-07T14:05:09Z"); negative times
// count as the epoch.
std::string utc_timestamp(std::int64_t secs_since_epoch);

}  // namespace velmar::format
