#pragma once
// Shared fixtures: a scratch directory and a fake home-directory source.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "support/paths.hpp"

namespace velmar::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed when the test ends.
class ScratchDir {
 public:
  ScratchDir() : ScratchDir(fs::temp_directory_path()) {}
  // A scratch folder in `base`, such as a file system of another kind than the temp dir's.
  explicit ScratchDir(const fs::path& base) {
    std::random_device rd;
    path_ = base / ("velmar-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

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
