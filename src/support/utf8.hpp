#pragma once
// Text from outside (paths, a child's output, a network stream) shown as UTF-8: every
// ill-formed sequence becomes one U+FFFD, the way the usual lossy decoders do it.
#include <string>
#include <string_view>

namespace velmar::utf8 {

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
