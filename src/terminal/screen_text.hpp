#pragma once
// How a line is fitted to what the user's terminal can show: its character set (the glyphs
// fall back to ASCII where the locale is not UTF-8) and its width (a progress line never
// wraps, since a wrapped line cannot be redrawn in place).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::terminal {

// Whether the locale the environment asks for (LC_ALL, LC_CTYPE, LANG) writes UTF-8. The
// process's own locale is left as it was.
bool locale_is_utf8();

// `text` in ASCII: the installer's own glyphs as their usual ASCII stand-ins ("…" as "...",
// "✓" as "ok"), any other character that is not ASCII as "?".
std::string ascii_text(std::string_view text);

// Columns `text` takes: one per character (the installer's glyphs are all one column wide).
std::size_t columns(std::string_view text);

// At most `width` columns of `text`, cut at a character's boundary.
std::string cut_to(std::string_view text, std::size_t width);

// Narrower than this, a progress line cannot say anything useful: plain lines instead.
inline constexpr std::size_t kMinProgressColumns = 20;

// The download's progress line for a terminal `width` columns wide, the whole line at most
// width - 1 columns (the last column would make some terminals wrap): the first of the
// statistics' wordings (longest first) that leaves room for a bar of at least 10 cells (at
// most 30) in front; else the first that fits alone; else the shortest, cut.
std::string progress_bar_line(int percent, const std::vector<std::string>& stats, std::size_t width,
                              bool ascii);

}  // namespace velmar::terminal
