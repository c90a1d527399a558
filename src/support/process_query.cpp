/*
 * Answers what a pid is running by collecting independent facts, with one version of query() for
 * macOS and another for the systems that have /proc. Both versions refuse a pid that is not
 * positive, then return none if the system says the process is gone or its state reads as a
 * zombie. After that, start time, executable and arguments are gathered separately, so a read that
 * fails leaves its own field empty and the others still get filled. The two versions share
 * file_id() for the executable's identity and nul_separated() for cutting the kernel's argument
 * block into words.
 */
#include "support/process_query.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>

#include <cstring>
#else
#include <array>
#include <charconv>

#include "support/fs.hpp"
#endif

namespace velmar::process {

namespace {

using SystemClock = std::chrono::system_clock;

// stat follows links, so the pair identifies the file a link finally leads to, not the link
// itself.
std::optional<std::pair<dev_t, ino_t>> file_id(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Words separated by NUL bytes; a last word without its NUL counts too.
std::vector<std::string> nul_separated(std::string_view bytes) {
  std::vector<std::string> words;
  // An empty word between two NULs is kept, but a closing NUL adds none: "a", NUL, NUL, "b", NUL
  // gives "a", "" and "b".
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    words.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return words;
}

}  // namespace

#if defined(__APPLE__)

std::optional<Facts> query(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Facts facts;
  struct proc_bsdinfo info {};
  const int got = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE);
  // Only a completely filled structure is read. Otherwise kill() with signal 0 decides: ESRCH
  // alone means no such process, while a refusal such as EPERM proves that one exists, and the
  // query goes on without a start time.
  if (got == PROC_PIDTBSDINFO_SIZE) {
    if (info.pbi_status == SZOMB) return std::nullopt;
    facts.started = SystemClock::time_point(std::chrono::seconds(info.pbi_start_tvsec) +
                                            std::chrono::microseconds(info.pbi_start_tvusec));
  } else if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return std::nullopt;
  }

  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (const int n = ::proc_pidpath(pid, path, sizeof path); n > 0) {
    facts.executable = std::filesystem::path(std::string(path, static_cast<std::size_t>(n)));
    facts.executable_id = file_id(facts.executable->c_str());
  }

  // KERN_PROCARGS2: the argument count, the executable's path, padding NULs, then the words.
  int argmax = 0;
  std::size_t size = sizeof argmax;
  int max_mib[2] = {CTL_KERN, KERN_ARGMAX};
  // The kernel's own limit on argument size sets the buffer size for the second call, which then
  // lowers `size` to the bytes it really wrote.
  if (::sysctl(max_mib, 2, &argmax, &size, nullptr, 0) == 0 && argmax > 0) {
    std::string buf(static_cast<std::size_t>(argmax), '\0');
    size = buf.size();
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) == 0 && size > sizeof(int)) {
      int argc = 0;
      std::memcpy(&argc, buf.data(), sizeof argc);
      std::string_view rest(buf.data() + sizeof argc, size - sizeof argc);
      const auto exec_end = rest.find('\0');
      if (argc > 0 && exec_end != std::string_view::npos) {
        // This drops the path but leaves its closing NUL, which the loop below removes together
        // with the padding.
        rest.remove_prefix(exec_end);
        while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
        std::vector<std::string> words = nul_separated(rest);
        // Cutting at argc keeps environment variables out of `args`: with argc 2, the third word
        // is already the first variable.
        if (words.size() > static_cast<std::size_t>(argc))
          words.resize(static_cast<std::size_t>(argc));  // the environment follows
        if (!words.empty()) facts.args = std::move(words);
      }
    }
  }
  return facts;
}

#else

namespace {

// The wall-clock time the system booted, to the second, as /proc/stat states it.
std::optional<std::chrono::seconds> boot_time() {
  auto stat = fsx::read_regular_file("/proc/stat", 4 << 20);
  if (!stat) return std::nullopt;
  // The leading newline ties the match to the start of a line, and the 7 added below is the length
  // of the whole search text, so parsing begins at the first digit.
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long secs = 0;
  const char* first = stat->data() + at + 7;
  if (std::from_chars(first, stat->data() + stat->size(), secs).ec != std::errc())
    return std::nullopt;
  return std::chrono::seconds(secs);
}

}  // namespace

std::optional<Facts> query(pid_t pid) {
  // To kill(), zero and negative numbers mean process groups, so they must be turned away before
  // the probe below.
  if (pid <= 0) return std::nullopt;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  Facts facts;
  const std::string proc = "/proc/" + std::to_string(pid);

  // "pid (name) state ppid ...": the name may hold anything, so fields count from its ")".
  if (auto stat = fsx::read_regular_file(proc + "/stat", 4096)) {
    // The last ")" is the one that ends the name, even for a process called "a) Z". The state
    // letter stands two characters after it, past one space.
    const auto close = stat->rfind(')');
    if (close != std::string::npos && stat->size() > close + 2) {
      const char state = (*stat)[close + 2];
      if (state == 'Z' || state == 'X') return std::nullopt;
      // Field 22, the start in clock ticks after boot, is the 20th after the ")".
      std::string_view rest = std::string_view(*stat).substr(close + 2);
      // `rest` begins at the state, which is field 3, so stepping over 19 spaces lands on field
      // 22. If the fields run out, `rest` becomes empty and no start time is set.
      for (int field = 0; field < 19 && !rest.empty(); ++field) {
        const auto space = rest.find(' ');
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      }
      unsigned long long ticks = 0;
      const long hz = ::sysconf(_SC_CLK_TCK);
      const auto boot = boot_time();
      // Whole seconds and leftover ticks are converted separately, so the multiplication by a
      // billion only meets a value below hz. With hz 100, 12345 ticks become 123 s plus 45 ticks,
      // or 450,000,000 ns.
      if (!rest.empty() && hz > 0 && boot &&
          std::from_chars(rest.data(), rest.data() + rest.size(), ticks).ec == std::errc())
        facts.started = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
            *boot + std::chrono::seconds(ticks / static_cast<unsigned long long>(hz)) +
            std::chrono::nanoseconds((ticks % static_cast<unsigned long long>(hz)) *
                                     1'000'000'000ULL / static_cast<unsigned long long>(hz))));
    }
  }

  std::array<char, 4096> buf{};
  const std::string exe = proc + "/exe";
  // readlink writes no closing NUL, so the text is taken by its returned length.
  if (const ssize_t n = ::readlink(exe.c_str(), buf.data(), buf.size()); n > 0) {
    facts.executable = std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    // The id is taken through the /proc link, not the path text just read, so it belongs to the
    // file being run even if that path has since been deleted or replaced.
    facts.executable_id = file_id(exe.c_str());
  }
  // An empty command line, as kernel threads have, leaves `args` unset instead of giving an empty
  // list.
  if (auto cmdline = fsx::read_regular_file(proc + "/cmdline", 64 * 1024);
      cmdline && !cmdline->empty())
    facts.args = nul_separated(*cmdline);
  return facts;
}

#endif

}  // namespace velmar::process
