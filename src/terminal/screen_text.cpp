#include "terminal/screen_text.hpp"

#include <langinfo.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <utility>

#include "support/text.hpp"

namespace velmar::terminal {

bool locale_is_utf8() {
  // Asked of the C library, which knows the aliases ("en_US.utf8", "C.UTF-8" …); the locale
  // the process runs in is put back, so nothing else changes its behaviour.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = current ? current : "C";
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "")) {
    std::string_view codeset = nl_langinfo(CODESET);
    utf8 = text::ascii_lower(std::string(codeset)) == "utf-8" ||
           text::ascii_lower(std::string(codeset)) == "utf8";
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  return utf8;
}

namespace {

// The glyphs the installer writes and what stands in for them in ASCII.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kGlyphs{{
    {"\u2026", "..."},  // …
    {"\u00b7", "-"},    // ·
    {"\u2713", "ok"},   // ✓
    {"\u2717", "x"},    // ✗
    {"\u2715", "x"},    // ✕
    {"\u2022", "*"},    // •
    {"\u26a0", "!"},    // ⚠
    {"\u2192", "->"},   // →
    {"\u2014", "-"},    // —
}};

// The length of the UTF-8 sequence a lead byte starts; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The length of the character at the start of `s`, never past its end.
std::size_t char_length(std::string_view s) {
  std::size_t n = sequence_length(static_cast<unsigned char>(s[0]));
  if (n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
  return n;
}

}  // namespace

std::string ascii_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    std::size_t n = char_length(text);
    std::string_view glyph = text.substr(0, n);
    std::string_view stand_in = "?";
    for (auto [from, to] : kGlyphs)
      if (glyph == from) stand_in = to;
    out += stand_in;
    text.remove_prefix(n);
  }
  return out;
}

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += char_length(text.substr(i))) ++n;
  return n;
}

std::string cut_to(std::string_view text, std::size_t width) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < width; ++n) i += char_length(text.substr(i));
  return std::string(text.substr(0, i));
}

std::string progress_bar_line(int percent, const std::vector<std::string>& stats, std::size_t width,
                              bool ascii) {
  const std::size_t usable = width == 0 ? 0 : width - 1;
  std::vector<std::string> wordings;
  for (const auto& s : stats) wordings.push_back(ascii ? ascii_text(s) : s);
  if (wordings.empty()) wordings.emplace_back();
  // "[" + cells + "] " around the bar.
  for (const auto& text : wordings) {
    const std::size_t cols = columns(text);
    if (usable < cols + 13) continue;
    std::size_t cells = std::min<std::size_t>(30, usable - cols - 3);
    std::size_t filled = static_cast<std::size_t>(std::clamp(percent, 0, 100)) * cells / 100;
    return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "] " + text;
  }
  for (const auto& text : wordings)
    if (columns(text) <= usable) return text;
  return cut_to(wordings.back(), usable);
}

}  // namespace velmar::terminal
