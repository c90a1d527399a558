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
