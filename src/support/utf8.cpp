#include "support/utf8.hpp"

namespace velmar::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the front of `s` (Unicode table 3-7), or the
// length of its maximal ill-formed prefix as a negative number; 0 when `s` ends inside a
// sequence that is well-formed so far.
int sequence_at(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return 0;
    const unsigned char cc = byte(static_cast<std::size_t>(k));
    const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
    if (!ok) return -k;
  }
  return len;
}

// Decodes `s` into `out`; returns how many bytes at the end were left as an unfinished
// sequence (only when `keep_tail`).
std::size_t decode(std::string_view s, std::string& out, bool keep_tail) {
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = sequence_at(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else if (n < 0) {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    } else if (keep_tail) {
      return s.size() - i;
    } else {
      out.append(kReplacement);
      break;
    }
  }
  return 0;
}

}  // namespace

std::size_t decode(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const int n = sequence_at(s);
  if (n <= 0) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[static_cast<std::size_t>(k)]) & 0x3F);
  return static_cast<std::size_t>(n);
}

bool valid(std::string_view s, bool unfinished_end_ok) {
  for (std::size_t i = 0; i < s.size();) {
    const int n = sequence_at(s.substr(i));
    if (n > 0)
      i += static_cast<std::size_t>(n);
    else
      return n == 0 && unfinished_end_ok;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(bytes, out, /*keep_tail=*/false);
  return out;
}

std::string StreamDecoder::feed(std::string_view piece) {
  std::string in = std::move(held_);
  in.append(piece);
  std::string out;
  out.reserve(in.size());
  const std::size_t tail = decode(in, out, /*keep_tail=*/true);
  held_ = in.substr(in.size() - tail);
  return out;
}

std::string StreamDecoder::finish() {
  std::string out;
  if (!held_.empty()) out.append(kReplacement);
  held_.clear();
  return out;
}

}  // namespace velmar::utf8
