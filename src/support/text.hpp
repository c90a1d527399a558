#pragma once
// Locale-independent text helpers: names and hashes compare by ASCII rules only.
#include <string>

namespace velmar::text {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

}  // namespace velmar::text
