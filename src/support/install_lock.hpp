#pragma once
// One installer at a time per user. Every road that changes the installation (the window,
// the terminal install, the uninstall, the rollback, the commands of --invoke that write it)
// holds an flock on ~/.velmar/installer.lock. The kernel drops the lock when its holder dies,
// so a killed run never blocks the next; the holder's pid is written into the file so that a
// second run can name it.
//
// The lock file lives beside the install directory, never in it: the install directory is
// moved aside, replaced and removed while the lock is held.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "support/fs.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::install_lock {

// ~/.velmar/installer.lock: "Cannot resolve home directory" without a home.
Result<std::filesystem::path> lock_path(const paths::Env& env = paths::system_env());

// Another process holds the lock; its pid when the file names one.
struct Busy {
  std::optional<pid_t> pid;
};

// "Another installer is working (pid 1234)", or without the pid when it is not known.
std::string busy_text(const Busy& busy);

// A held lock; released when it goes away (or when the process ends).
class Lock {
 public:
  Lock() = default;
  explicit Lock(fsx::Fd fd) : fd_(std::move(fd)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& o) noexcept;
  // Let go in order: the pid is taken out of the file first, so that nobody is named later.
  ~Lock();
  bool held() const { return fd_.get() >= 0; }

 private:
  fsx::Fd fd_;
};

// One try. The file and ~/.velmar are created when missing (0600, 0700), never truncated; a
// link, a file of another user, a file with more than one name (a hard link) or anything but a
// regular file at the lock's name is refused, never followed and never written.
// Two Locks of one process on one file exclude each other too.
Result<std::variant<Lock, Busy>> try_lock(const std::filesystem::path& path);

// Tries until the lock is held, every `poll`; `on_busy` is told about the holder once (and
// again when the holder changes). Returns none when `stop` is requested first.
Result<std::optional<Lock>> wait_lock(
    const std::filesystem::path& path, std::stop_token stop,
    const std::function<void(const Busy&)>& on_busy,
    std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// ---- the process's own hold ----
// A process that changes the installation holds the lock until it ends. These keep that
// one Lock; taking it again while held is a no-op.

// Held: empty; held by another process: that Busy. The lock is the one of the home in
// `env`: a process whose home changes (the tests) takes that home's lock in place of the other.
Result<std::optional<Busy>> claim(const paths::Env& env = paths::system_env());
// Hands a Lock of `path` taken by wait_lock to the process's hold.
void keep(Lock lock, const std::filesystem::path& path);
bool claimed();
// For tests: lets the process's hold go.
void release_claim();

// What a writing command does where there is no home at all, and so no lock to take.
enum class NoHome {
  refuse,         // it writes to paths it is given: it would write unguarded, so it is refused
  command_fails,  // it writes only under the home: it fails with its own text, having written
                  // nothing
};

// Takes the lock for a command that writes, or says why it may not run: "Another installer is
// working (pid 1234)" when another process holds it, "Could not take the installer lock: …"
// when it cannot be taken at all (the lock's name taken by a link, a FIFO, a folder, a hard
// link or another user's file; ~/.velmar not a folder).
Result<void> require(NoHome no_home = NoHome::refuse, const paths::Env& env = paths::system_env());

}  // namespace velmar::install_lock
