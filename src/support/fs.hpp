#pragma once
// Small file-system helpers shared by the commands.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace velmar::fsx {

namespace fs = std::filesystem;

// The system's text for an errno value or an error code.
std::string error_text(int err);
std::string error_text(const std::error_code& ec);

// Reads a whole regular file. Fails with the system's error text.
Result<std::string> read_file(const fs::path& path);

// Creates or truncates `path` with `mode` (less the umask) and writes `bytes`.
Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace velmar::fsx
