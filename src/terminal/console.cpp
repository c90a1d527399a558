/*
 * Writes messages, the progress line and prompts to one stream picked at construction, and reads
 * answers from standard input. While bar_shown_ is set the cursor rests on an unfinished progress
 * line, so other output calls end_progress first. The state of a hidden question lives in
 * file-level variables behind a mutex, because another thread may have to give the echo back.
 * g_asking is raised while a question or the pager runs.
 */
#include "terminal/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "terminal/screen_text.hpp"

namespace velmar::terminal {

std::atomic<bool> g_asking{false};

namespace {

// Guards g_echo_off and g_saved together: g_saved is meaningful for restoring only while
// g_echo_off is true.
std::mutex g_tty_mutex;
std::mutex g_note_mutex;
std::string g_stop_note;  // guarded by g_note_mutex
bool g_echo_off = false;
termios g_saved{};

// Lowers the flag on every way out of the scope. It is a flag, not a count, so two of these must
// not be nested: the inner one's end would clear it for both.
struct Asking {
  Asking() { g_asking = true; }
  ~Asking() { g_asking = false; }
};

}  // namespace

// May be called at any time and repeatedly; it acts only if echo was really switched off, and then
// once.
void restore_terminal() {
  std::lock_guard lock(g_tty_mutex);
  if (g_echo_off) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_echo_off = false;
  }
}

void set_stop_note(std::string note) {
  std::lock_guard lock(g_note_mutex);
  g_stop_note = std::move(note);
}

std::string stop_note() {
  std::lock_guard lock(g_note_mutex);
  return g_stop_note.empty() ? std::string("Stopped.") : g_stop_note;
}

Console::Console(bool json)
    : out_(json ? std::cerr : std::cout), out_fd_(json ? STDERR_FILENO : STDOUT_FILENO) {
  tty_in_ = isatty(STDIN_FILENO) == 1;
  tty_out_ = isatty(out_fd_) == 1;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Depends on the output alone, so progress is still redrawn when input is piped in. An empty
  // NO_COLOR counts as unset.
  fancy_ = tty_out_ && !(no_color && *no_color) && !(term && std::string_view(term) == "dumb");
  ascii_ = !locale_is_utf8();
}

std::string Console::shown(std::string_view text) const {
  // Every line, whoever wrote its parts: text from outside never drives the terminal.
  std::string safe = text::escape_controls(text);
  return ascii_ ? ascii_text(safe) : safe;
}

// Splits before escaping so that the line breaks are not escaped as control characters. "a\n"
// gives "a" and an empty last piece, so the final break survives.
std::string Console::shown_lines(std::string_view text) const {
  std::string out;
  for (;;) {
    const auto end = text.find('\n');
    out += shown(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

std::size_t Console::width() const {
  winsize ws{};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void Console::say(std::string_view text) {
  end_progress();
  out_ << shown(text) << '\n' << std::flush;
}

void Console::warn(std::string_view text) {
  end_progress();
  // Flushed first so that earlier messages appear before the warning when both streams reach the
  // same terminal.
  out_ << std::flush;
  std::cerr << shown(text) << '\n' << std::flush;
}

void Console::redraw(const std::string& line) {
  // A terminal made narrower than the line on screen has wrapped it; a carriage return would
  // then only clear its last row. The old line is left whole and the new one starts below.
  if (bar_shown_ && width() <= bar_columns_) out_ << '\n';
  // The erase comes after the text, clearing the tail a longer previous line would leave.
  out_ << '\r' << line << "\x1b[K" << std::flush;
  bar_shown_ = true;
  bar_columns_ = columns(line);
}

void Console::progress(std::string_view fancy_text, std::optional<std::string_view> plain) {
  const std::size_t cols = fancy_ ? width() : 0;
  if (fancy_ && cols >= kMinProgressColumns) {
    // One column stays free, so an 80-column terminal gets at most 79 and the cursor does not
    // wrap.
    redraw(cut_to(shown(fancy_text), cols - 1));
  } else if (plain) {
    end_progress();
    out_ << shown(*plain) << '\n' << std::flush;
  }
}

void Console::progress_bar(int percent, const std::vector<std::string>& stats,
                           std::optional<std::string_view> plain) {
  const std::size_t cols = fancy_ ? width() : 0;
  if (fancy_ && cols >= kMinProgressColumns) {
    redraw(progress_bar_line(percent, stats, cols, ascii_));
  } else if (plain) {
    end_progress();
    out_ << shown(*plain) << '\n' << std::flush;
  }
}

void Console::end_progress() {
  if (bar_shown_) {
    out_ << '\n' << std::flush;
    bar_shown_ = false;
  }
}

std::optional<std::string> Console::ask(std::string_view prompt, bool hidden) {
  end_progress();
  Asking asking;
  // Echo goes off before the prompt shows: a key typed (or pasted) as soon as the prompt
  // appears must not be echoed.
  if (hidden && tty_in_) {
    // The lock covers only the switch and is released before the read; otherwise restore_terminal
    // on another thread would block until the user pressed Enter.
    std::lock_guard lock(g_tty_mutex);
    if (tcgetattr(STDIN_FILENO, &g_saved) == 0) {
      termios quiet = g_saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // With ECHO off, ECHONL still shows the Enter key's line break, so the next message starts
      // on its own line.
      quiet.c_lflag |= ECHONL;
      g_echo_off = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  out_ << shown(prompt) << std::flush;
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (hidden) restore_terminal();
  if (!got) {
    out_ << '\n' << std::flush;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// End of input is a no, even when `fallback` is yes. Blanks are dropped and case ignored, so " YES
// " is a yes; an unknown answer asks again.
bool Console::confirm(std::string_view question, bool fallback) {
  for (;;) {
    auto answer = ask(std::string(question) + (fallback ? " [Y/n] " : " [y/N] "));
    if (!answer) return false;
    std::string a;
    for (char c : *answer)
      if (c != ' ' && c != '\t')
        a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a.empty()) return fallback;
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
  }
}

void Console::page(std::string_view original) {
  end_progress();
  const std::string text = shown_lines(original);
  if (!tty_out_) {
    out_ << text << std::flush;
    return;
  }
  const char* env_pager = std::getenv("PAGER");
  std::string pager = env_pager && *env_pager ? env_pager : "less";
  int fds[2];
  // Close-on-exec keeps the write end out of the pager, which would otherwise hold its own input
  // open and never see the end. dup2 clears the flag on the copy it makes as standard input.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out_ << text << std::flush;
    return;
  }
  Asking asking;
  out_ << std::flush;
  pid_t child = fork();
  if (child == 0) {
    // The pager is the user's own choice of program; it gets the signals a shell would give it.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    dup2(fds[0], STDIN_FILENO);
    if (out_fd_ != STDOUT_FILENO) dup2(out_fd_, STDOUT_FILENO);
    // Going through the shell lets PAGER carry arguments, such as "less -R".
    execl("/bin/sh", "sh", "-c", ("exec " + pager).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's read end closed, writing to a pager that has quit fails instead of blocking
  // on a full pipe.
  close(fds[0]);
  fsx::Fd out(fds[1]);
  if (child < 0) {
    out_ << text << std::flush;
    return;
  }
  // A pager that quits early closes its end: writing on is pointless, not an error.
  signal(SIGPIPE, SIG_IGN);
  (void)fsx::write_all(out.get(), text);
  // This is the end of input for the pager and must come before the wait, or each side could wait
  // for the other.
  out.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // 127 is the shell's status for a command it cannot find, and the child's own when the shell
  // would not start; the text is then printed directly.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) out_ << text << std::flush;
}

// Rounds down and keeps two units at most: 3725 gives "1h 2m", 59.9 gives "59s".
std::string format_duration(double s) {
  if (!std::isfinite(s) || s < 0) return "--";
  auto h = static_cast<std::uint64_t>(std::floor(s / 3600));
  auto m = static_cast<std::uint64_t>(std::floor(std::fmod(s, 3600) / 60));
  auto r = static_cast<std::uint64_t>(std::floor(std::fmod(s, 60)));
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(r) + "s";
  return std::to_string(r) + "s";
}

}  // namespace velmar::terminal
