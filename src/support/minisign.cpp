/*
 * Reads, checks and writes minisign keys and signature files held in memory, leaving Ed25519 and
 * BLAKE2b-512 to OpenSSL. Parsing decodes a base64 line to an exact byte count and then slices it
 * by fixed offsets; it proves the layout only, so a parsed signature means nothing until verify
 * has accepted it. Signing and verifying build the same two inputs: the message or its digest,
 * then the first signature's 64 bytes followed by the trusted comment. Failures travel back as
 * Result errors, and no state is kept between calls.
 */
#include "support/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velmar::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// '=' gives -1 like any foreign character, so padding is accepted only where decode_base64 has
// already set it aside at the end.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// `what` decoded from base64 into exactly `out.size()` bytes.
template <std::size_t N>
Result<void> decode_exact(std::string_view text, std::string_view what,
                          std::array<std::uint8_t, N>& out) {
  auto bytes = decode_base64(text);
  if (!bytes) return fail(std::string(what) + " is not valid base64: " + bytes.error());
  // Must come before the copy, which takes its length from `bytes` and would run past the end of
  // `out` if more were decoded.
  if (bytes->size() != N)
    return fail(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes instead of " +
                std::to_string(N));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// Frees the OpenSSL handle on every return path, early failures included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A key OpenSSL cannot load and a signature that does not match both give false; callers cannot
// tell them apart.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature, const unsigned char* data,
                    std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may return a negative value on error, so only exactly 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, size) == 1;
}

std::string with_key(const std::string& what, const KeyId& id) {
  return what + " (key " + key_id_text(id) + ")";
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte, the most significant one: an id of 01 02 followed by six zero bytes
  // becomes "0000000000000201" and is returned as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xf];
  }
  // minisign prints the number without leading zeros; a .pub file's comment reads the same.
  const auto first = out.find_first_not_of('0');
  // An id of all zero bytes has no first non-zero digit and is shown as a single "0".
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Empty text is refused here as well, with the same message.
  if (text.empty() || text.size() % 4 != 0) return fail("length not a multiple of 4");
  std::size_t pad = 0;
  // At most two '=' are set aside; a third stays in the loop's range and fails there as an
  // unexpected character.
  if (text.ends_with("=="))
    pad = 2;
  else if (text.ends_with('='))
    pad = 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  // `acc` holds the bits not yet output and `bits` their number. For "TQ==", 19 and 16 make 1232
  // in 12 bits: the top eight give 77 ('M') and the four left are zero. "TR==" gives the same byte
  // but leaves 1, so it is refused below.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return fail("unexpected character at position " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just output, which keeps `acc` within 12 bits and leaves only the unused
      // remainder for the check after the loop.
      acc &= (1u << bits) - 1;
    }
  }
  // Padding leaves 2 or 4 bits over; they must be zero, or two texts would give one value.
  if (acc != 0) return fail("non-zero bits before the padding");
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_line) {
  // 2 algorithm bytes, 8 of key id and 32 of key make 42.
  std::array<std::uint8_t, 42> raw{};
  if (auto ok = decode_exact(base64_line, "public key", raw); !ok) return fail(ok.error());
  // Case matters: "ED" marks a prehashed signature and is no key algorithm.
  if (raw[0] != 'E' || raw[1] != 'd') return fail("public key is not an Ed25519 key");
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view file) {
  if (file.size() > kMaxSignatureFile)
    return fail("signature file larger than " + std::to_string(kMaxSignatureFile) + " bytes");
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    // Checked before a line is taken, so a line end after the fourth line is fine because nothing
    // is left, while even one blank line more is an error.
    if (lines.size() == 4) return fail("signature file has more than four lines");
    const auto nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    // Without a line end the rest of the text was the line, so all of it is consumed; this also
    // ends the loop.
    file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  if (lines.size() != 4)
    return fail("signature file has " + std::to_string(lines.size()) + " lines instead of four");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail("first line is not an untrusted comment");
  if (lines[0].size() > kMaxUntrustedCommentLine) return fail("untrusted comment too long");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("third line is not a trusted comment");
  if (lines[2].size() > kMaxTrustedCommentLine) return fail("trusted comment too long");

  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  std::array<std::uint8_t, 74> raw{};
  if (auto ok = decode_exact(lines[1], "signature", raw); !ok) return fail(ok.error());
  Signature sig;
  if (raw[0] == 'E' && raw[1] == 'D')
    sig.prehashed = true;
  else if (raw[0] == 'E' && raw[1] == 'd')
    sig.prehashed = false;
  else
    return fail("unknown signature algorithm");
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
  // Kept byte for byte, since the global signature covers exactly this text without the prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (auto ok = decode_exact(lines[3], "global signature", sig.global_signature); !ok)
    return fail(ok.error());
  return sig;
}

Result<void> verify(const Signature& sig, const PublicKey& key, std::string_view message) {
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  bool ok = false;
  // For a prehashed signature the 64-byte digest itself is the message given to Ed25519; otherwise
  // the whole message is.
  if (sig.prehashed) {
    unsigned char digest[64];
    unsigned int size = 0;
    if (EVP_Digest(data, message.size(), digest, &size, EVP_blake2b512(), nullptr) != 1 ||
        size != sizeof digest)
      return fail(with_key("BLAKE2b-512 digest unavailable", key.id));
    ok = ed25519_verify(key.key, sig.signature, digest, size);
  } else {
    ok = ed25519_verify(key.key, sig.signature, data, message.size());
  }
  if (!ok) return fail(with_key("signature does not match the signed data", key.id));

  // The trusted comment is only as good as this second signature over it.
  std::string global(sig.signature.begin(), sig.signature.end());
  // Raw signature bytes first, then the comment: a 6-character comment makes 70 signed bytes. sign
  // must join them in the same order.
  global += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature,
                      reinterpret_cast<const unsigned char*>(global.data()), global.size()))
    return fail(with_key("trusted comment does not match its signature", key.id));
  return {};
}

std::string encode_base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    // Packs up to three bytes into 24 bits with zeros for missing ones, so the bits before the
    // padding are zero, as decode_base64 demands.
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                            (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // One byte left over ends in two '=' and two bytes in one: the single byte 77 gives "TQ==".
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

namespace {

// sig_alg, kdf_alg, chk_alg, salt, opslimit, memlimit, key id, secret key, checksum.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

// Only the first 32 bytes of `key`, the seed, are used; OpenSSL derives the public half from them.
Result<std::array<std::uint8_t, 64>> ed25519_sign(const std::array<std::uint8_t, 64>& key,
                                                  const unsigned char* data, std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  // Goes in as the room available and comes back as the length written, hence the comparison
  // afterwards.
  std::size_t len = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, data, size) != 1 || len != sig.size())
    return fail("Ed25519 signing unavailable");
  return sig;
}

}  // namespace

Result<SecretKey> parse_secret_key(std::string_view file) {
  if (file.size() > kMaxSignatureFile) return fail("secret key file too large");
  const auto first = file.find('\n');
  if (first == std::string_view::npos || !file.starts_with(kUntrustedPrefix))
    return fail("not a minisign secret key file");
  // Only the second line is decoded; whatever follows it is ignored.
  std::string_view line = file.substr(first + 1);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto raw = decode_base64(line);
  if (!raw) return fail("secret key is not valid base64: " + raw.error());
  if (raw->size() != kSecretKeyBytes) return fail("not a minisign secret key file");
  const auto* b = raw->data();
  if (b[0] != 'E' || b[1] != 'd') return fail("unknown secret key algorithm");
  // These two bytes are the key derivation algorithm; zero means that the secret key is stored
  // without a password.
  if (b[2] != 0 || b[3] != 0)
    return fail("the secret key is protected by a password; make one without (minisign -G -W)");
  SecretKey key;
  // The fields before the key id take 2 + 2 + 2 + 32 + 8 + 8 = 54 bytes; the id ends at 62 and the
  // 64 key bytes at 126.
  std::copy(b + 54, b + 62, key.id.begin());
  std::copy(b + 62, b + 126, key.key.begin());
  // The seed must give the public half stored beside it: a damaged key signs nothing.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.key.data(), 32));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 ||
      !std::equal(pub.begin(), pub.end(), key.key.begin() + 32))
    return fail("the secret key is damaged");
  return key;
}

Result<std::string> sign(const SecretKey& key, std::string_view message,
                         std::string_view untrusted_comment, std::string_view trusted_comment) {
  // A line break would split a comment and upset the four-line layout; a trailing '\r' would be
  // stripped by parse_signature, and the global signature would then no longer match.
  if (untrusted_comment.find_first_of("\r\n") != std::string_view::npos ||
      trusted_comment.find_first_of("\r\n") != std::string_view::npos)
    return fail("a comment may not hold a line break");
  unsigned char digest[64];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, EVP_blake2b512(), nullptr) != 1 ||
      size != sizeof digest)
    return fail("BLAKE2b-512 digest unavailable");
  auto sig = ed25519_sign(key.key, digest, size);
  if (!sig) return fail(sig.error());
  std::string global(sig->begin(), sig->end());
  global += trusted_comment;
  auto global_sig =
      ed25519_sign(key.key, reinterpret_cast<const unsigned char*>(global.data()), global.size());
  if (!global_sig) return fail(global_sig.error());
  // "ED" because the digest was signed, not the message; with id and signature the line is 74
  // bytes, or 100 base64 characters.
  std::vector<std::uint8_t> line{'E', 'D'};
  line.insert(line.end(), key.id.begin(), key.id.end());
  line.insert(line.end(), sig->begin(), sig->end());
  // Neither signature covers the untrusted comment, so it can change without verify failing.
  std::string out(kUntrustedPrefix);
  out += untrusted_comment;
  out += '\n' + encode_base64(line.data(), line.size()) + '\n';
  out += kTrustedPrefix;
  out += trusted_comment;
  out += '\n' + encode_base64(global_sig->data(), global_sig->size()) + '\n';
  return out;
}

}  // namespace velmar::minisign
