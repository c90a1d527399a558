// The sandbox every run of the test binary happens in, set before the first test and
// removed after the last, passed or failed: whatever a test or a child of it writes under
// HOME, TMPDIR or XDG_RUNTIME_DIR (a lock, a download, a log, a test CA made once for the
// run) never reaches the folders of whoever runs the tests, and nothing is left behind.
// What the runner's shell set that would change a result (the other XDG folders, proxies,
// the locale, the installer's own settings) is cleared, so that the run is the same on
// every machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "test_env.hpp"

extern char** environ;

namespace velmar::testing {
namespace {

// Cleared by name besides every XDG_*, LC_* and VELMAR_* variable. The installer reads the
// proxy variables through curl, which also takes the lower-case forms.
constexpr std::string_view kCleared[] = {
    "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
    "NO_PROXY",   "LANGUAGE",    "PAGER",      "NO_COLOR",    "TERM",      "GTK_THEME",
};

bool cleared(std::string_view name) {
  for (std::string_view prefix : {"XDG_", "LC_", "VELMAR_"})
    if (name.starts_with(prefix)) return true;
  for (std::string_view n : kCleared)
    if (name == n) return true;
  return false;
}

void clear_runner_settings() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (cleared(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  // Messages and formats as the tests expect them, whatever the runner's language.
  ::setenv("LANG", "C.UTF-8", 1);
}

fs::path g_root;
pid_t g_owner = 0;

class RunSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string root = (fs::temp_directory_path() / "velmar-tests-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) {
      ADD_FAILURE() << "could not make the run's sandbox under " << fs::temp_directory_path();
      return;
    }
    g_root = root;
    g_owner = ::getpid();
    // Open to others as a home and /tmp are: some tests drop to another user, who must still
    // reach the files they made there.
    fs::permissions(g_root, static_cast<fs::perms>(0755));
    fs::create_directory(g_root / "home");
    fs::permissions(g_root / "home", static_cast<fs::perms>(0755));
    fs::create_directory(g_root / "tmp");
    fs::permissions(g_root / "tmp", static_cast<fs::perms>(01777));
    fs::create_directory(g_root / "runtime");
    fs::permissions(g_root / "runtime", fs::perms::owner_all);
    clear_runner_settings();
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    ::setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (g_root / "runtime").c_str(), 1);
  }
  void TearDown() override { remove_run_sandbox(); }
};

[[maybe_unused]] const auto* const g_registered =
    ::testing::AddGlobalTestEnvironment(new RunSandbox);

}  // namespace

void remove_run_sandbox() noexcept {
  // A forked child of a test never removes what the run still uses.
  if (g_root.empty() || ::getpid() != g_owner) return;
  std::error_code ec;
  fs::remove_all(g_root, ec);
  g_root.clear();
}

}  // namespace velmar::testing
