#pragma once
// Integrity check of a downloaded archive against the manifest's SHA-256 digest.
#include <cstdint>
#include <string>

#include "support/result.hpp"

namespace velmar::commands {

// True when the file's SHA-256, as 64 lower-case hex digits, equals `expected_hash` with
// ASCII case ignored. Nothing is trimmed: a stray space or newline makes it false.
// A file that download_file wrote in this process and that has not changed since (see
// support/written_digest.hpp) is judged by the digest taken while it was written.
Result<bool> verify_sha256(const std::string& path, const std::string& expected_hash);

// The bytes verify_sha256 has read from files in this process: tells whether a digest taken
// while downloading served.
std::uint64_t verify_bytes_read();

}  // namespace velmar::commands
