#pragma once
// Locale-independent text helpers: names and hashes compare by ASCII rules only, and white
// space is what Unicode calls white space, whatever the locale says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::text {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// ASCII white space: space, tab, LF, VT, FF, CR.
inline bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `s` without ASCII white space at either end: for protocol text and command lines, where
// only ASCII counts.
inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the Unicode white-space character (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) that `s` starts with, in
// UTF-8; 0 when it starts with anything else.
std::size_t space_at(std::string_view s);

// `s` without Unicode white space at either end. Bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode(std::string_view s);

// The length of the white space JavaScript's trim() and parseInt() skip (U+0009..U+000D,
// U+0020, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and the
// byte order mark U+FEFF, but not U+0085) that `s` starts with, in UTF-8; 0 for anything else.
std::size_t script_space_at(std::string_view s);

// `s` without that white space at either end: text the page also reads, which must come out
// exactly as the page's trim() leaves it.
std::string_view trim_script(std::string_view s);

// `digits` as a number when it is one or more ASCII decimal digits (nothing else, no sign)
// whose value is at most `max`; none otherwise. Leading zeros are allowed.
std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t max = UINT64_MAX);

// The first word of `s`: after leading Unicode white space, everything up to the next.
std::string_view first_word(std::string_view s);

// `s` as plain printable text, for anything that came from outside the installer (a
// manifest, the marker, the health stream, a child's output, a path) on its way to the
// terminal or the installer's log: the C0 controls and DEL as \n, \r, \t or \xNN, the C1
// controls (U+0080..U+009F) as \u0085 and so on, bytes that are not UTF-8 as \xNN, and the
// backslash as \\, so that the text shows what it holds and can never drive a terminal
// (titles, clearing the screen, moving the cursor) or break a log line.
std::string escape_controls(std::string_view s);

}  // namespace velmar::text
