/*
 * Edits POSIX paths as plain text and finds the standard directories from the environment.
 * normalize() is the common last step: join() and resolve() build a raw string, doubled separators
 * included, and leave the cleaning to it. standard_dir() takes a base from an XDG variable or the
 * home directory, then for the application's own folders appends the identifier through join().
 * Since links are not resolved, "a/link/.." becomes "a" wherever the link leads.
 */
#include "bridge/path_ops.hpp"

namespace velmar::path_ops {

namespace {

// Stops at one character, so "/" and "///" both end as "/" and the callers can still recognise the
// root.
std::string_view strip_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string basename(std::string_view path, std::string_view suffix) {
  path = strip_trailing(path);
  if (path == "/") return "";
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  // The name must be longer than the suffix, so basename(".txt", ".txt") stays ".txt" rather than
  // becoming empty.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
    name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  path = strip_trailing(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // Empty means that the only slash was the leading one, as in "/a", so the parent is the root.
  return dir.empty() ? "/" : std::string(dir);
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

bool is_absolute(std::string_view path) {
  return path.starts_with('/');
}

// Keeps a stack of components that ".." pops: "/a/./b//../c" stacks a and b, drops b, and gives
// "/a/c". A relative path keeps the ".." it cannot pop, so "../../x" is unchanged.
std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// An absolute part does not restart the path, unlike in resolve(): "a" and "/b" give "a/b".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    // Parts are put in front, as the walk runs from the right: "a", "/b", "c" builds "c", then
    // "/b/c", and returns without looking at "a" or `cwd`.
    path = path.empty() ? *it : *it + "/" + path;
    if (is_absolute(*it)) return normalize(path);
  }
  return normalize(std::string(cwd) + "/" + path);
}

Result<std::string> standard_dir(std::string_view name, std::string_view app_id,
                                 const paths::Env& env) {
  // Answered before the home lookup, so it works without a home directory; below, a missing home
  // matters only once a fallback needs it.
  if (name == "temp") return paths::temp_dir(env).string();
  auto home = paths::home_dir(env);
  // XDG_* when set to an absolute path, else the usual place below home.
  auto xdg = [&](const char* var, std::string_view below_home) -> Result<std::string> {
    // A relative value is ignored as if the variable were unset.
    if (auto v = env.getenv(var); v && is_absolute(*v)) return normalize(*v);
    if (!home) return fail("Could not determine home directory");
    return normalize(home->string() + "/" + std::string(below_home));
  };
  auto app = [&](Result<std::string> base, std::string_view below) -> Result<std::string> {
    if (!base) return base;
    return join({*base, std::string(app_id), std::string(below)});
  };
  if (name == "home") {
    if (!home) return fail("Could not determine home directory");
    return normalize(home->string());
  }
  if (name == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (name == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "local_data") return xdg("XDG_DATA_HOME", ".local/share");
  if (name == "runtime") {
    // No fallback below home here: without an absolute value the lookup fails.
    if (auto v = env.getenv("XDG_RUNTIME_DIR"); v && is_absolute(*v)) return normalize(*v);
    return fail("The runtime directory is not set");
  }
  if (name == "app_cache") return app(xdg("XDG_CACHE_HOME", ".cache"), "");
  if (name == "app_config") return app(xdg("XDG_CONFIG_HOME", ".config"), "");
  if (name == "app_data" || name == "app_local_data")
    return app(xdg("XDG_DATA_HOME", ".local/share"), "");
  if (name == "app_log") return app(xdg("XDG_DATA_HOME", ".local/share"), "logs");
  return fail("unknown directory `" + std::string(name) + "`");
}

}  // namespace velmar::path_ops
