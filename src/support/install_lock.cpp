#include "support/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmar::install_lock {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "installer.lock";

std::mutex g_mutex;
Lock g_held;           // guarded by g_mutex
fs::path g_held_path;  // the file g_held locks

constexpr const char* kNotTaken = "Could not take the installer lock: ";

std::string failure(const fs::path& path, int err) {
  return kNotTaken + path.string() + ": " + fsx::error_text(err);
}

// The pid the holder wrote; none while it has not written it yet, or for a file that holds
// anything else.
std::optional<pid_t> holder_pid(int fd) {
  char buf[24];
  std::size_t n = fsx::read_at(fd, buf, sizeof buf - 1, 0);
  std::string_view text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether the open lock file is still one of its own: a regular file of this user's with no
// other name, so that writing into it cannot reach a file linked there.
bool sole_own_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_nlink == 1;
}

// Takes the pid out of the file the holder lets go of.
void clear_pid(int fd) {
  if (sole_own_file(fd)) (void)!::ftruncate(fd, 0);
}

}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    if (held()) clear_pid(fd_.get());
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Lock::~Lock() {
  if (held()) clear_pid(fd_.get());
}

Result<fs::path> lock_path(const paths::Env& env) {
  auto home = paths::home_dir(env);
  if (!home) return fail("Cannot resolve home directory");
  return paths::product_home(*home).parent_path() / kLockName;
}

std::string busy_text(const Busy& busy) {
  return busy.pid ? "Another installer is working (pid " + std::to_string(*busy.pid) + ")"
                  : std::string("Another installer is working");
}

Result<std::variant<Lock, Busy>> try_lock(const fs::path& path) {
  // ~/.velmar is the user's own folder (a link the user made there is followed, as for the
  // install directory); the lock file in it is not.
  if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
    return fail(failure(path.parent_path(), errno));
  fsx::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) return fail(failure(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(failure(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(failure(path, EINVAL) + " (not a regular file)");
  if (st.st_uid != ::geteuid()) return fail(failure(path, EPERM) + " (owned by another user)");
  // A second name means the file is also something else (a hard link planted at the lock's
  // name): the pid written below would overwrite it.
  if (st.st_nlink != 1) return fail(failure(path, EPERM) + " (it has other names: a hard link)");
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(failure(path, errno));
    // The holder writes its pid right after taking the lock: give it a moment.
    std::optional<pid_t> pid;
    for (int i = 0; i < 5 && !(pid = holder_pid(fd.get())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Busy{pid};
  }
  // Checked again now that the lock is held: a name added meanwhile stops the writing, never
  // the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is only a hint for the message of a second run: failing to write it is no reason
  // to give the lock up.
  if (sole_own_file(fd.get()) && ::ftruncate(fd.get(), 0) == 0)
    (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return Lock(std::move(fd));
}

Result<std::optional<Lock>> wait_lock(const fs::path& path, std::stop_token stop,
                                      const std::function<void(const Busy&)>& on_busy,
                                      std::chrono::milliseconds poll) {
  std::optional<std::optional<pid_t>> told;
  while (!stop.stop_requested()) {
    auto tried = try_lock(path);
    if (!tried) return std::unexpected(tried.error());
    if (auto* lock = std::get_if<Lock>(&*tried)) return std::optional<Lock>(std::move(*lock));
    const auto& busy = std::get<Busy>(*tried);
    if (!told || *told != busy.pid) {
      told = busy.pid;
      if (on_busy) on_busy(busy);
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock guard(m);
    cv.wait_for(guard, stop, poll, [] { return false; });
  }
  return std::optional<Lock>();
}

Result<std::optional<Busy>> claim(const paths::Env& env) {
  auto path = lock_path(env);
  if (!path) return std::unexpected(path.error());
  std::lock_guard guard(g_mutex);
  if (g_held.held() && g_held_path == *path) return std::optional<Busy>();
  auto tried = try_lock(*path);
  if (!tried) return std::unexpected(tried.error());
  if (auto* busy = std::get_if<Busy>(&*tried)) return std::optional<Busy>(*busy);
  g_held = std::move(std::get<Lock>(*tried));
  g_held_path = *path;
  return std::optional<Busy>();
}

void keep(Lock lock, const fs::path& path) {
  std::lock_guard guard(g_mutex);
  g_held = std::move(lock);
  g_held_path = path;
}

bool claimed() {
  std::lock_guard guard(g_mutex);
  return g_held.held();
}

void release_claim() {
  std::lock_guard guard(g_mutex);
  g_held = Lock();
  g_held_path.clear();
}

Result<void> require(NoHome no_home, const paths::Env& env) {
  if (no_home == NoHome::command_fails && !paths::home_dir(env)) return {};
  auto claimed_now = claim(env);
  if (!claimed_now) {
    const std::string& why = claimed_now.error();
    return fail(
        why.starts_with("Could not take the installer lock") ? why : kNotTaken + std::string(why));
  }
  if (*claimed_now) return fail(busy_text(**claimed_now));
  return {};
}

}  // namespace velmar::install_lock
