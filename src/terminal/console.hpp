#pragma once
// What the terminal front end says and asks. On a terminal (and without NO_COLOR) progress
// is one line redrawn in place; otherwise every message is a plain line of its own, with no
// carriage return and no colour. Questions are asked only on a terminal.
//
// Messages carry text from outside (versions from the manifest and the marker, service names
// from the health stream, error texts quoting them): every message and prompt goes through
// text::escape_controls, so none of it can drive the terminal. The only controls written are
// the console's own (the progress line's carriage return and erase).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::terminal {

class Console {
 public:
  Console();

  bool interactive() const { return tty_in_; }
  bool fancy() const { return fancy_; }

  // A message line of its own (after the progress line, which it ends).
  void say(std::string_view text);
  void warn(std::string_view text);  // on standard error
  // The progress line: redrawn in place when fancy; otherwise written only when `plain` is
  // given (a milestone worth a line of its own).
  void progress(std::string_view fancy_text, std::optional<std::string_view> plain = std::nullopt);
  void end_progress();

  // A yes/no question on the terminal; `fallback` for an empty answer.
  bool confirm(std::string_view question, bool fallback);
  // One line typed by the user; none at end of input. Without echo when `hidden`.
  std::optional<std::string> ask(std::string_view prompt, bool hidden = false);
  // Shows a long text through $PAGER, else less, else prints it.
  void page(std::string_view text);

 private:
  bool tty_in_ = false;
  bool tty_out_ = false;
  bool fancy_ = false;
  bool bar_shown_ = false;
};

// Whether a question or the pager holds the terminal: Ctrl-C then ends the run at once,
// since nothing has been changed yet by the question itself.
extern std::atomic<bool> g_asking;
// Puts the terminal's echo back if a hidden question took it away.
void restore_terminal();

// The last line of a run stopped by a signal, saying what was kept ("Stopped. …"). The road
// keeps it current as it goes; the signal's thread prints it when a question is interrupted.
void set_stop_note(std::string note);
std::string stop_note();

// "1h 2m", "2m 5s", "0s", "--": the page's formatDuration.
std::string format_duration(double secs);

}  // namespace velmar::terminal
