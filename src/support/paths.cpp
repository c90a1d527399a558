#include "support/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/utf8.hpp"

#if defined(__APPLE__)
#include <limits.h>
#endif

namespace velmar::paths {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The home the user database names for this user.
std::optional<std::string> user_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

const Env& system_env() {
  static const Env source{process_env, user_database_home};
  return source;
}

std::optional<fs::path> home_dir(const Env& src) {
  if (auto home = src.getenv("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = src.user_db_home(); home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

fs::path product_home(const fs::path& home) {
  return home / ".velmar" / "local";
}

fs::path installer_log(const fs::path& product_home) {
  return product_home / "logs" / "installer.log";
}

Result<fs::path> product_file(std::string_view name, const Env& src) {
  auto home = home_dir(src);
  if (!home) return fail("Could not determine home directory");
  return product_home(*home) / name;
}

bool is_valid_utf8(std::string_view s) {
  return utf8::valid(s);
}

Result<std::string> install_dir(const Env& src) {
  auto home = home_dir(src);
  if (!home) return fail("Cannot resolve home directory");
  std::string s = product_home(*home).string();
  if (!is_valid_utf8(s)) return fail("Install path is not valid UTF-8");
  return s;
}

Result<std::string> bin_dir(const Env& src) {
  auto dir = install_dir(src);
  if (!dir) return dir;
  std::string s = (fs::path(*dir) / "bin").string();
  if (!is_valid_utf8(s)) return fail("Bin path is not valid UTF-8");
  return s;
}

Result<fs::path> velmar_home_dir(const Env& src) {
  if (auto v = src.getenv("VELMAR_LAUNCHER_HOME"); v && !v->empty() && is_valid_utf8(*v))
    return fs::path(*v);
  auto home = home_dir(src);
  if (!home) return fail("could not resolve user home dir");
  return product_home(*home);
}

fs::path lenient_install_dir(const Env& src) {
  return product_home(home_dir(src).value_or(fs::path("/tmp")));
}

fs::path temp_dir(const Env& src) {
  if (auto v = src.getenv("TMPDIR"); v && !v->empty()) return fs::path(*v);
#if defined(__APPLE__)
  char buf[PATH_MAX];
  size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) return fs::path(buf);
#endif
  return fs::path("/tmp");
}

}  // namespace velmar::paths
