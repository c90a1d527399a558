#pragma once
// UTF-8 as the installer reads it from outside (paths, files, a child's output, a network
// stream): decoding one character, checking whole texts, and showing any bytes as text with
// every ill-formed sequence as one U+FFFD, the way the usual lossy decoders do it.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::utf8 {

// The character at the start of `s`: its length in bytes, with its code point in `cp`; 0 when
// the bytes there are not well-formed UTF-8 (overlong forms, surrogates, values past
// U+10FFFF and a sequence cut off by the end of `s` included).
std::size_t decode(std::string_view s, char32_t& cp);

// Whether `s` is well-formed UTF-8 throughout. With `unfinished_end_ok`, a sequence cut off
// by the end of `s` (a prefix read from a longer text) still counts as well-formed.
bool valid(std::string_view s, bool unfinished_end_ok = false);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The same for a byte stream arriving in pieces: a character split between two pieces is
// kept back and decoded whole with the next one, not replaced twice.
class StreamDecoder {
 public:
  std::string feed(std::string_view piece);
  // What is still held back (an unfinished character at the very end) as U+FFFD.
  std::string finish();

 private:
  std::string held_;
};

}  // namespace velmar::utf8
