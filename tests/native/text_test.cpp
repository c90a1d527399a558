#include "support/text.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace velmar {
namespace {

// Foreign text reaches the terminal and the log only through escape_controls: what it holds
// shows as text, and nothing in it can drive a terminal.
TEST(text, foreign_text_is_shown_with_every_control_escaped) {
  struct Case {
    std::string_view name, in, out;
  };
  const Case cases[] = {
      {"plain text and non-ASCII letters stay", "Studio UI ✓ v2.0.0 → é", "Studio UI ✓ v2.0.0 → é"},
      {"a window title (OSC ... BEL)", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"clearing the screen (CSI)", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"C1 controls encoded as UTF-8",
       "\xC2\x9B"
       "2J\xC2\x85",
       "\\u009b2J\\u0085"},
      {"bytes that are no UTF-8 (a raw C1 CSI)",
       "\x9b"
       "2J \xff",
       "\\x9b2J \\xff"},
      {"line breaks, tabs, NUL and DEL", std::string_view("a\nb\rc\td\0e\x7f", 10),
       "a\\nb\\rc\\td\\x00e\\x7f"},
      {"a backslash, so that escapes cannot be forged", "C:\\x1b", "C:\\\\x1b"},
      {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    const std::string got = text::escape_controls(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_TRUE(paths::is_valid_utf8(got)) << c.name;
  }
}

// The page's trim(): JavaScript's white space, the byte order mark among it, U+0085 not.
TEST(text, script_trimming_takes_what_the_page_trims_and_nothing_else) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xEF\xBB\xBFkey", "key"},
      {"\xC2\xA0key\xC2\xA0", "key"},
      {"\xE1\x9A\x80\xE2\x80\x8Akey\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "key"},
      {"key\xE2\x80\xA8\xE2\x80\xA9", "key"},
      {"\xC2\x85key\xC2\x85", "\xC2\x85key\xC2\x85"},
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"\xA0key\xC2", "\xA0key\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_script(c.in), c.out) << c.in;
  EXPECT_EQ(text::script_space_at("\xEF\xBB\xBF"
                                  "1"),
            3u);
  EXPECT_EQ(text::script_space_at("\xC2\x85"), 0u);
}

TEST(text, decimal_numbers_read_whole_and_within_their_bound) {
  struct Case {
    std::string_view in;
    std::uint64_t max;
    std::optional<std::uint64_t> out;
  };
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"9", 4, std::nullopt},
      {"4", 4, 4},
      {"1", 0, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {"\xD9\xA1", UINT64_MAX, std::nullopt},  // an Arabic-Indic one is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(text::decimal(c.in, c.max), c.out) << c.in << " " << c.max;
}

}  // namespace
}  // namespace velmar

#include "terminal/console.hpp"

namespace velmar {
namespace {

// The terminal shows every message through the same escaping: a marker's version or a
// service name from the health stream cannot set the title or clear the screen.
TEST(text, the_terminal_escapes_what_it_says_and_warns) {
  terminal::Console console;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  console.say("Installed: v2.0.0\x1b]0;pwned\x07");
  console.warn(
      "Studio UI \xC2\x9B"
      "2J");
  console.progress("Services: \x1b[2J", "Services: \x1b[2J");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Installed: v2.0.0\\x1b]0;pwned\\x07\nServices: \\x1b[2J\n");
  EXPECT_EQ(err, "Studio UI \\u009b2J\n");
}

}  // namespace
}  // namespace velmar
