#pragma once
// Shared fixtures: scratch directories, sandboxes for the children a test starts, and fake
// or scoped environments.
//
// Every run of the test binary happens in a sandbox of its own (run_sandbox.cpp): HOME,
// TMPDIR and XDG_RUNTIME_DIR point into a folder made for the run and removed when it ends,
// the other XDG variables, the proxy variables, the locale and the installer's own settings
// of whoever runs it are cleared. A test that forgets to move a child's home is contained by
// it; a test whose children write (a lock, a download, a log) gives them a `Sandbox`.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "support/paths.hpp"

namespace velmar::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed when the test ends. Not copyable: a
// copy would remove the folder while the original still uses it.
class ScratchDir {
 public:
  ScratchDir() : ScratchDir(fs::temp_directory_path()) {}
  // A scratch folder in `base`, such as a file system of another kind than the temp dir's.
  explicit ScratchDir(const fs::path& base) {
    std::random_device rd;
    path_ = base / ("velmar-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A home, a temp folder and a runtime folder of a test's own for the programs it starts,
// removed with it. `vars()` are the assignments for a child's command line (the `env` of
// invoke_installer); the other XDG folders follow HOME, as the run leaves them unset.
class Sandbox {
 public:
  Sandbox() {
    for (const fs::path& dir : {home(), tmp()}) fs::create_directory(dir);
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
  }
  fs::path home() const { return root_ / "home"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path runtime() const { return root_ / "runtime"; }
  std::string vars() const {
    return "HOME=" + shell_quote(home().string()) + " TMPDIR=" + shell_quote(tmp().string()) +
           " XDG_RUNTIME_DIR=" + shell_quote(runtime().string());
  }

 private:
  ScratchDir root_;
};

// Removes the run's sandbox now: for a test that must end the whole run early (a call that
// hangs), which skips the normal end of the run.
void remove_run_sandbox() noexcept;

// An environment with the given variables and user-database home.
inline paths::Env fake_env(std::map<std::string, std::string> env,
                           std::optional<std::string> user_db = std::nullopt) {
  return {[env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
          },
          [user_db] { return user_db; }};
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmar::testing
