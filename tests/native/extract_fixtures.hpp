#pragma once
// Fixtures for the extraction tests: a home with an install directory, the records a call
// sends, a previous installation with the user's files, and running a call in a child
// process (as another user, or with lowered limits).
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "commands/extract.hpp"
#include "support/fs.hpp"
#include "test_env.hpp"

namespace velmar::testing::extract {

using commands::ExtractEvent;
using testing::describe;
using testing::ScratchDir;
using testing::snapshot;
using testing::TarEntry;
using testing::ZipEntry;
using testing::ZipMethod;
namespace fs = std::filesystem;

inline Json progress(std::uint64_t n) {
  return {{"type", "progress"}, {"entries_done", n}};
}
inline const Json kDone = {{"type", "done"}};
inline Json error_event(const std::string& m) {
  return {{"type", "error"}, {"message", m}};
}

// One home directory with an install directory in it, and the events of each call.
struct Install {
  ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path install = home / ".velmar" / "local";
  fs::path backup = home / ".velmar" / "local.bak";
  std::vector<Json> events;
  std::vector<pid_t> signalled;
  commands::ExtractOptions options;

  Install() {
    fs::create_directories(home);
    options.env = env();
    options.limits.stop_wait = std::chrono::milliseconds(300);
    options.limits.stop_poll = std::chrono::milliseconds(10);
    options.limits.progress_interval = std::chrono::hours(1);
    options.terminate = [this](pid_t pid) { signalled.push_back(pid); };
  }

  paths::Env env() const { return testing::fake_env({{"HOME", home.string()}}); }

  Result<void> extract(const fs::path& src) {
    events.clear();
    return commands::extract_archive(
        src.string(), install.string(), [this](const ExtractEvent& e) { events.push_back(e); },
        options);
  }

  fs::path tar(const std::string& name, const std::vector<TarEntry>& entries,
               testing::Compression c = testing::Compression::gzip) {
    fs::path p = scratch / name;
    testing::write_tar(p, entries, c);
    return p;
  }
  fs::path zip(const std::string& name, const std::vector<ZipEntry>& entries) {
    fs::path p = scratch / name;
    testing::write_bytes(p, testing::zip_bytes(entries));
    return p;
  }

  // A previous installation with the user's files and some of the release's own.
  void old_installation() {
    write(".env", "# mine\r\nOPENAI_API_KEY=sk-old\r\nVELMAR_PORT_PLAYGROUND=16000\n", 0600);
    write(".installed", R"({"version":"1.0.0","installed_at":"2024-01-01T00:00:00Z"})", 0644);
    write("velmar.yml", "version: \"1.0\"\nmine: {a: 1}\n", 0644);
    write("velmar.yml.bak.1700000000", ": not yaml", 0644);
    write("velmar.yml.bak.1700000001", "[]", 0600);
    write("logs/launcher-stdout.log", "old log\n", 0644);
    write("velmar-launcher", "old launcher", 0755);
  }
  void write(const std::string& rel, const std::string& bytes, unsigned mode) {
    testing::write_bytes(install / rel, bytes);
    fs::permissions(install / rel, static_cast<fs::perms>(mode));
  }

  // The user's files at the top of the install directory, as snapshot() shows them.
  std::map<std::string, std::string> user_files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install, ec)) {
      const std::string name = e.path().filename().string();
      if (name == ".env" || name == ".installed" || name.starts_with("velmar.yml"))
        out[name] = describe(install / name);
    }
    return out;
  }
};

// Restores the process umask when the test ends.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

inline mode_t umask_now() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

inline struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Incompressible bytes, the same on every call.
inline std::string noise(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : s) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

inline const std::vector<TarEntry> kRelease = {
    {"bin", "", TarEntry::dir, 0750, 1'500'000'000},
    {"bin/velmar-launcher", "#!/bin/sh\necho launcher\n", TarEntry::file, 0755, 1'500'000'100},
    {"share/doc/readme.txt", "read me\n", TarEntry::file, 0640, 1'500'000'200},
    {"share/empty", "", TarEntry::file, 0600},
};

// The error text of a call: empty for success.
inline std::string outcome(const Result<void>& r) {
  return r ? std::string() : r.error();
}

// Runs `body` in a child process and returns the text it produced. Tests run as root, which
// ignores directory modes: a body that must meet them runs as an ordinary user
// (`as_nobody`), and one that must meet a small open-file limit gets it (`max_files`).
struct ChildSetup {
  bool as_nobody = false;
  rlim_t max_files = 0;  // 0 leaves the limit alone
};
inline constexpr uid_t kNobody = 65534;

inline std::string in_child(const ChildSetup& setup, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    if (setup.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      text = "could not become nobody";
    rlimit files{setup.max_files, setup.max_files};
    if (text.empty() && setup.max_files != 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = setup.max_files;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) text = "could not lower the file limit";
    }
    if (text.empty()) text = body();
    (void)fsx::write_all(out[1], text);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not finish: " + text;
  return text;
}

// Hands everything below `root` (and `root`) to the ordinary user.
inline void give_to_nobody(const fs::path& root) {
  (void)::lchown(root.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(root))
    (void)::lchown(e.path().c_str(), kNobody, kNobody);
}

}  // namespace velmar::testing::extract
