#pragma once
// What the terminal front end says and asks. On a terminal (and without NO_COLOR) progress
// is one line redrawn in place, fitted to the terminal's width as it is at each redraw;
// otherwise (and on a terminal too narrow for it) every message is a plain line of its own,
// with no carriage return and no colour. Questions are asked only on a terminal. Where the
// locale is not UTF-8, every line is written in ASCII.
//
// With --json the run's result is the one thing on standard output: everything said goes to
// standard error instead.
//
// Messages carry text from outside (versions from the manifest and the marker, service names
// from the health stream, error texts quoting them): every message and prompt goes through
// text::escape_controls, so none of it can drive the terminal. The only controls written are
// the console's own (the progress line's carriage return and erase).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::terminal {

class Console {
 public:
  explicit Console(bool json = false);

  bool interactive() const { return tty_in_; }
  bool fancy() const { return fancy_; }
  bool ascii() const { return ascii_; }

  // A message line of its own (after the progress line, which it ends).
  void say(std::string_view text);
  void warn(std::string_view text);  // on standard error
  // The progress line: redrawn in place when fancy; otherwise written only when `plain` is
  // given (a milestone worth a line of its own).
  void progress(std::string_view fancy_text, std::optional<std::string_view> plain = std::nullopt);
  // The download's bar: a bar of `percent` in front of the first of the statistics' wordings
  // (longest first) that the terminal's width leaves room for.
  void progress_bar(int percent, const std::vector<std::string>& stats,
                    std::optional<std::string_view> plain);
  void end_progress();

  // A line as it is written here: control characters escaped (text::escape_controls), and in
  // ASCII where the locale is not UTF-8.
  std::string shown(std::string_view text) const;
  // A text of many lines as it is written here: its line breaks kept, each line as shown().
  std::string shown_lines(std::string_view text) const;

  // A yes/no question on the terminal; `fallback` for an empty answer.
  bool confirm(std::string_view question, bool fallback);
  // One line typed by the user; none at end of input. Without echo when `hidden`.
  std::optional<std::string> ask(std::string_view prompt, bool hidden = false);
  // Shows a long text of many lines through $PAGER, else less, else prints it.
  void page(std::string_view text);

 private:
  // The terminal's width now; 0 when it cannot be read.
  std::size_t width() const;
  // Redraws the progress line with `line` (already fitted).
  void redraw(const std::string& line);

  std::ostream& out_;
  int out_fd_;
  bool tty_in_ = false;
  bool tty_out_ = false;
  bool fancy_ = false;
  bool ascii_ = false;
  bool bar_shown_ = false;
  std::size_t bar_columns_ = 0;  // of the progress line on screen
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
