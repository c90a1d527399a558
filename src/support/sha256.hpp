#pragma once
// SHA-256 over a stream of bytes (OpenSSL's, accelerated where the CPU allows), as lower-case
// hex: the digest that manifests, file indexes and release checks all compare.
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar::sha256 {

class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hex digits; the hasher starts over afterwards.
  std::string hex_final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string of(std::string_view bytes);

// The digest of the regular file open on `fd`, read from its start with one fixed buffer.
// Fails with the system's text.
Result<std::string> of_fd(int fd);

// Whether `text` is 64 hex digits.
bool is_hex_digest(std::string_view text);

}  // namespace velmar::sha256
