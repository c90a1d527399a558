/*
 * Wraps an OpenSSL digest context in a Hasher that takes bytes in pieces and gives hex text. The
 * context is initialised on construction and again after each hex_final(), so update() always
 * finds it ready. of() and of_fd() each run a Hasher of their own from start to finish.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.hpp"

namespace velmar::sha256 {

struct Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Hasher::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Hasher::hex_final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  // The high half of each byte comes first: 0xaf gives "af".
  for (unsigned int i = 0; i < len; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string of(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.hex_final();
}

Result<std::string> of_fd(int fd) {
  constexpr std::size_t kBuffer = 256 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  Hasher h;
  // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands and
  // leaves its position unmoved.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kBuffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fsx::error_text(errno));
    }
    if (n == 0) break;
    h.update(buffer.get(), static_cast<std::size_t>(n));
    at += n;
  }
  return h.hex_final();
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace velmar::sha256
