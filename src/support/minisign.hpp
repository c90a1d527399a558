#pragma once
// Detached signatures in the minisign format (Ed25519), as release engineers make them with
// `minisign -S`: reading and checking them, and making them with a secret key for the release
// tool. No network, no files.
//
// A public key is the base64 line of a `.pub` file: "Ed", an 8-byte key id, 32 key bytes.
// A signature file is four lines:
//   untrusted comment: <text>
//   base64("Ed" or "ED", key id, 64-byte signature of the file)
//   trusted comment: <text>
//   base64(64-byte signature of the file's signature followed by the trusted comment)
// "ED" signs the BLAKE2b-512 digest of the file, "Ed" (legacy) the file itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velmar::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The longest comment lines minisign itself writes, prefix included.
inline constexpr std::size_t kMaxUntrustedCommentLine = 1024;
inline constexpr std::size_t kMaxTrustedCommentLine = 8192;
// Four lines at their longest, with line ends: no signature file is larger.
inline constexpr std::size_t kMaxSignatureFile = 16 * 1024;

// The key id as minisign prints it: the id read as a little-endian number, in upper-case
// hex without leading zeros.
std::string key_id_text(const KeyId& id);

// Canonical base64 (standard alphabet, padded, no white space, no stray bits).
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

Result<PublicKey> parse_public_key(std::string_view base64_line);

// Parses a signature file strictly: exactly the four lines above (each ended by LF, or
// CRLF; the last line end may be missing), nothing after them, each base64 line of its
// exact length, a known algorithm.
Result<Signature> parse_signature(std::string_view file);

// Whether `key` made both of `sig`'s signatures over `message`; the error says which check
// failed. The key ids are not compared here.
Result<void> verify(const Signature& sig, const PublicKey& key, std::string_view message);

// A secret key: the Ed25519 seed and public half, and the key id.
struct SecretKey {
  KeyId id{};
  std::array<std::uint8_t, 64> key{};  // seed, then the public key
};

// Canonical padded base64.
std::string encode_base64(const std::uint8_t* data, std::size_t size);

// Reads a minisign secret key file (`minisign -G -W`: not protected by a password; a
// password-protected key is refused with a message saying so). The seed must give the public
// half stored beside it.
Result<SecretKey> parse_secret_key(std::string_view file);

// A signature file over `message` as `minisign -S` writes it (prehashed "ED"), with the given
// comments (without their prefixes, no line breaks).
Result<std::string> sign(const SecretKey& key, std::string_view message,
                         std::string_view untrusted_comment, std::string_view trusted_comment);

// Public keys (base64 lines) that release manifests must be signed with, fixed when the
// installer is built; empty when the build trusts none.
std::vector<std::string> release_keys();

}  // namespace velmar::minisign
