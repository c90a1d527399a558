/*
 * Trims, splits, parses and escapes byte strings without consulting the locale. Two tables of
 * UTF-8 encoded spaces, one for Unicode and one for JavaScript, feed the same templates, so the
 * two trims differ only in their table. The trimming functions and first_word() return views into
 * the caller's text, which must outlive them; escape_controls() builds a new string.
 */
#include "support/text.hpp"

#include <array>
#include <cstdio>

#include "support/utf8.hpp"

namespace velmar::text {

namespace {

// UTF-8 encodings of the Unicode White_Space characters. No encoding is a suffix of a longer
// character's encoding, so matching them at either end of valid text stays on boundaries.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The result is a length in bytes, and 0 doubles as the end signal for the loops that strip or
// skip spaces.
template <std::size_t N>
std::size_t at_start(std::string_view s, const std::array<std::string_view, N>& spaces) {
  for (auto sp : spaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

template <std::size_t N>
std::size_t at_end(std::string_view s, const std::array<std::string_view, N>& spaces) {
  for (auto sp : spaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

template <std::size_t N>
std::string_view trimmed(std::string_view s, const std::array<std::string_view, N>& spaces) {
  while (std::size_t n = at_start(s, spaces)) s.remove_prefix(n);
  while (std::size_t n = at_end(s, spaces)) s.remove_suffix(n);
  return s;
}

// The same for JavaScript's white space and line terminators: Unicode's space separators
// and the byte order mark, without the next-line control U+0085.
constexpr std::array<std::string_view, 25> kScriptSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    "\xEF\xBB\xBF",
};

}  // namespace

std::size_t space_at(std::string_view s) {
  return at_start(s, kSpaces);
}

std::string_view trim_unicode(std::string_view s) {
  return trimmed(s, kSpaces);
}

std::size_t script_space_at(std::string_view s) {
  return at_start(s, kScriptSpaces);
}

std::string_view trim_script(std::string_view s) {
  return trimmed(s, kScriptSpaces);
}

// Empty input is none, not zero.
std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // With max 255, "255" passes at its last digit because 25 is not above (255 - 5) / 10 = 25,
    // while "256" fails because 25 is above (255 - 6) / 10 = 24.
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before it is taken: the value never passes `max`, so it never wraps.
    if (d > max || n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string_view first_word(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  // Moving a byte at a time cannot find a space inside a valid character, because no table entry
  // begins with a UTF-8 continuation byte. Text that is empty or all white space gives an empty
  // view.
  std::size_t end = 0;
  while (end < s.size() && space_at(s.substr(end)) == 0) ++end;
  return s.substr(0, end);
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [&out](const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
  };
  while (!s.empty()) {
    // The cast matters where char is signed: byte 0x85 would otherwise be negative and pass for
    // ASCII.
    const auto byte = static_cast<unsigned char>(s.front());
    if (byte < 0x80) {
      switch (byte) {
        // Doubling the backslash keeps a real newline, shown as \n, distinct from a backslash
        // followed by the letter n, shown as \\n.
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F)
            hex("\\x%02x", byte);
          else
            out += s.front();
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::decode(s, cp);
    // Only one byte is consumed after a failed decode, so the loop moves on and a valid character
    // right behind the bad byte is still recognised.
    if (n == 0) {
      hex("\\x%02x", byte);
      s.remove_prefix(1);
    } else {
      if (cp >= 0x80 && cp <= 0x9F)
        hex("\\u%04x", static_cast<unsigned>(cp));
      else
        out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace velmar::text
