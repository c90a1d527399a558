#pragma once
// Sizes written for people, exactly as the page writes them (its formatBytes), so that a
// size in a native message reads the same as one the page shows.
#include <cstdint>
#include <string>

namespace velmar::format {

// "1023 B", "1.5 KB", "5.3 MB", "1.50 GB": binary units; one decimal for KB and MB, two for
// GB; a tie rounds up, as the page's number formatting does.
std::string bytes(std::uint64_t n);

}  // namespace velmar::format
