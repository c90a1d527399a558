#include "bridge/facilities.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace velmar::facilities {

namespace fs = std::filesystem;
using bridge::Arg;
using bridge::Args;
using bridge::Runs;

bool url_allowed(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(prefix)) return true;
  return false;
}

Result<fs::path> log_path_allowed(const std::string& path, const paths::Env& home) {
  const auto refused = fail("path not allowed on the configured scope: " + path);
  auto home_dir = paths::home_dir(home);
  if (!home_dir || path.empty() || path.front() != '/') return refused;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(paths::product_home(*home_dir) / "logs", ec);
  if (ec) return refused;
  fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return refused;
  // Component-wise prefix: "logs2" is not below "logs".
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end() && !(std::next(r) == root.end() && r->empty())) return refused;
  return target;
}

std::string file_uri(const fs::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<void> open_url(const LaunchUri& launch, const std::string& url) {
  if (!url_allowed(url)) return fail("url not allowed on the configured scope: " + url);
  return launch(url);
}

Result<void> open_path(const LaunchUri& launch, const std::string& path, const paths::Env& home) {
  auto allowed = log_path_allowed(path, home);
  if (!allowed) return fail(allowed.error());
  return launch(file_uri(*allowed));
}

std::vector<bridge::Command> facility_table(LaunchUri launch) {
  using bridge::reply;
  return {
      {"opener.open_url",
       Runs::inline_,
       {{"url", Arg::string}},
       [launch](const Args& a) { return reply(open_url(launch, a.str("url"))); }},
      {"opener.open_path",
       Runs::inline_,
       {{"path", Arg::string}},
       [launch](const Args& a) { return reply(open_path(launch, a.str("path"))); }},
      {"path.temp_dir",
       Runs::inline_,
       {},
       [](const Args&) { return reply(Result<std::string>(paths::temp_dir().string())); }},
      {"event.listen",
       Runs::inline_,
       {{"event", Arg::string}},
       [](const Args& a) {
         a.events().listen(a.str("event"));
         return reply(Result<void>{});
       }},
      {"event.unlisten",
       Runs::inline_,
       {{"event", Arg::string}},
       [](const Args& a) {
         a.events().unlisten(a.str("event"));
         return reply(Result<void>{});
       }},
  };
}

}  // namespace velmar::facilities
