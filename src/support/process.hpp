#pragma once
// Child processes, started only through posix_spawn: the program and its arguments as a
// vector (never a shell line), the installer's environment with additions, standard streams
// chosen per stream, and optionally a session or process group of its own. Every wait takes
// a limit and a stop token; exit status and signal are values, never exceptions.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs.hpp"
#include "support/result.hpp"

namespace velmar::process {

using Clock = std::chrono::steady_clock;

// Where a child's standard output or standard error goes.
struct Output {
  enum class Kind { null, inherit, append, fd, lines };
  Kind kind = Kind::null;
  std::filesystem::path path;  // append
  unsigned mode = 0666;        // append: permissions of a new file, less the umask
  int fd = -1;                 // fd: the caller's descriptor, still owned by the caller

  // The null device.
  static Output null() { return {}; }
  // The installer's own stream.
  static Output inherit() { return {.kind = Kind::inherit}; }
  // A file opened for appending (created when missing); a link there is not followed.
  static Output append(std::filesystem::path p, unsigned m = 0666) {
    return {.kind = Kind::append, .path = std::move(p), .mode = m};
  }
  // A descriptor the caller opened; the child gets a copy of it.
  static Output to_fd(int descriptor) { return {.kind = Kind::fd, .fd = descriptor}; }
  // A pipe whose lines the caller reads with Child::read_lines.
  static Output lines() { return {.kind = Kind::lines}; }
};

enum class Input { null, pipe };

// Which process group the child joins. A child that leads its own group (or session) is
// stopped together with everything it started.
enum class Group { inherit, new_group, new_session };

struct Spec {
  // A path, or a bare name looked up on the installer's PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set for the child on top of the installer's environment (replacing any of
  // the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // HOME for the child when the installer's own is unset or empty.
  std::optional<std::string> home_if_absent;
  // An empty HOME of the installer's counts as set: it reaches the child unchanged, and
  // home_if_absent fills in only a HOME that is not there at all.
  bool keep_empty_home = false;
  Input in = Input::null;
  Output out = Output::null();
  Output err = Output::null();
  Group group = Group::inherit;
};

// How a child ended: its exit status, or the signal that ended it.
struct Exit {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

// The usual description of an exit: "exit status: 2", "signal: 9 (SIGKILL)".
std::string describe(const Exit& exit);

enum class Stream { out, err };
using OnLine = std::function<void(Stream, std::string_view line)>;

// A line longer than this is handed over in pieces of this size, so a child that never
// ends its line cannot grow the installer's memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

enum class Waited { done, expired, stopped };

// A started child. Dropping a child that was neither waited for nor detached kills its group
// and reaps it, so no process of the installer's is left behind by accident.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Standard input, when spawned with Input::pipe. Closing it gives the child end of file.
  Result<void> write_stdin(std::string_view bytes);
  void close_stdin() { in_.reset(); }

  // Reads the piped streams and hands over each line (without its "\n" or "\r\n") until both
  // pipes have closed, `deadline` has passed or `stop` is requested. A last line without a
  // line end is handed over when its pipe closes.
  Waited read_lines(const OnLine& on_line, Clock::time_point deadline, std::stop_token stop = {});

  // Waits until the child ends, `deadline` passes or `stop` is requested. The exit is kept:
  // later calls return it again.
  Waited wait(Clock::time_point deadline, std::stop_token stop = {});
  // The exit, once wait() has seen it.
  const std::optional<Exit>& exit() const { return exit_; }

  // Sends `sig` to the child's whole group when it leads one, else to the child alone. A
  // child already reaped gets nothing, so a reused pid is never signalled.
  void kill(int sig = SIGKILL);

  // Leaves the child running on its own; nothing waits for it. Its end is still noticed,
  // without blocking, whenever the installer asks about it (alive, detached_exit), so it
  // never lingers as a zombie that a liveness probe would take for a running process.
  void detach();

 private:
  friend Result<Child> spawn(const Spec& spec);
  bool reap(bool block);
  void release();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  std::optional<Exit> exit_;
  fsx::Fd in_, out_, err_, pidfd_;
  std::string out_buf_, err_buf_;
};

// Whether `pid` names a running process: kill(pid, 0) succeeds. A detached child of the
// installer's that has ended is reaped first, so it never counts.
bool alive(pid_t pid);

// How a detached child of the installer's ended, once it has; none while it runs or when
// `pid` is no detached child of ours.
std::optional<Exit> detached_exit(pid_t pid);

// Opens a log-like file for appending, as Output::append does: never through a link, never
// anything but a regular file, created with `mode` less the umask. For a caller that hands
// one handle to several streams.
Result<fsx::Fd> open_append(const std::filesystem::path& path, unsigned mode = 0666);

// Starts the child. Fails with the system's text for the first thing that went wrong (a log
// file that cannot be opened, a program that cannot be executed, a setsid that failed).
Result<Child> spawn(const Spec& spec);

// One child from start to end: its lines to `on_line`, then its exit. When `limit` passes or
// `stop` is requested first, its group is killed and `how` says which came first.
struct Ran {
  Waited how = Waited::done;
  Exit exit;
};
Result<Ran> run(const Spec& spec, const OnLine& on_line, std::chrono::milliseconds limit,
                std::stop_token stop = {});

}  // namespace velmar::process
