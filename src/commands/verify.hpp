#pragma once
// Integrity check of a downloaded archive against the manifest's SHA-256 digest.
#include <string>

#include "support/result.hpp"

namespace velmar::commands {

// True when the file's SHA-256, as 64 lower-case hex digits, equals `expected_hash` with
// ASCII case ignored. Nothing is trimmed: a stray space or newline makes it false.
Result<bool> verify_sha256(const std::string& path, const std::string& expected_hash);

}  // namespace velmar::commands
