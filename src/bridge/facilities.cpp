/*
 * Builds the dispatcher rows for the dotted names (`opener.`, `event.`, `path.`, `os.`, `window.`)
 * and holds the checks and conversions they rely on. A call reaches its row's body, which reads
 * its arguments by key, runs the check that applies, and turns the outcome into a reply or an
 * error text. Opener calls go through a scope check before the launch callback sees a URI, and
 * event calls through a name check before the event registry is touched. Window rows share one
 * window pointer, which may be null. The rows keep copies of what they capture, so the table can
 * outlive the call that built it.
 */
#include "bridge/facilities.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "bridge/identity.hpp"
#include "bridge/os_info.hpp"
#include "bridge/path_ops.hpp"

namespace velmar::facilities {

namespace fs = std::filesystem;
using bridge::Arg;
using bridge::Args;
using bridge::Outcome;
using bridge::Runs;

bool url_allowed(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(prefix)) return true;
  return false;
}

// Relative and empty paths are refused first, since resolving them would depend on the working
// directory. The target need not exist: weakly_canonical resolves the part that does and
// normalizes the rest, so a log not yet written can pass.
Result<fs::path> log_path_allowed(const std::string& path, const paths::Env& home) {
  // One text for every refusal, quoting the path as the caller gave it, so the reply does not tell
  // which check failed.
  const auto refused = fail("path not allowed on the configured scope: " + path);
  auto home_dir = paths::home_dir(home);
  if (!home_dir || path.empty() || path.front() != '/') return refused;
  std::error_code ec;
  // The root is resolved like the target. If the home directory is itself reached through a
  // symlink, comparing a resolved target with an unresolved root would refuse every log file.
  fs::path root = fs::weakly_canonical(paths::product_home(*home_dir) / "logs", ec);
  if (ec) return refused;
  fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return refused;
  // Component-wise prefix: "logs2" is not below "logs".
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  // Allowed when the whole root was matched. With root /h/logs, the target /h/logs/a.log uses up
  // the root and passes, as does /h/logs itself, while /h/logs/../x has become /h/x and stops at
  // "logs". A final empty component is only a trailing slash on the root and does not count as a
  // difference.
  if (r != root.end() && !(std::next(r) == root.end() && r->empty())) return refused;
  // Callers must use this resolved path rather than their own spelling, because it is the one that
  // was compared with the root.
  return target;
}

std::string file_uri(const fs::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes are taken as unsigned because a negative value is undefined for isalnum and would
  // index outside the hex table.
  for (unsigned char c : path.string()) {
    // `%`, `?` and `#` are missing from this set on purpose: left bare in a file name, they would
    // be read as an escape, a query or a fragment.
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: the byte 0xC3 gives indexes 12 and 3, hence %C3. A UTF-8 letter
      // is written as one escape per byte.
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

// Launches the path that log_path_allowed resolved, not the text the page sent.
Result<void> open_path(const LaunchUri& launch, const std::string& path, const paths::Env& home) {
  auto allowed = log_path_allowed(path, home);
  if (!allowed) return fail(allowed.error());
  return launch(file_uri(*allowed));
}

namespace {

// Shared by listen, unlisten and both emits, so a name one of them refuses is refused by the
// others with the same text.
Result<void> check_event(const std::string& name) {
  if (!bridge::Events::valid_name(name))
    return fail("invalid event name `" + name +
                "`: only letters, digits and `-`, `/`, `:`, `_` are allowed");
  return {};
}

// The reference given to `query` is valid for the call because the row's own shared pointer keeps
// the window alive.
Outcome window_query(const std::shared_ptr<bridge::WindowHost>& window,
                     const std::function<Outcome(bridge::WindowHost&)>& query) {
  if (!window) return fail("window " + std::string(kMainWindow) + " is not available");
  return query(*window);
}

}  // namespace

// The names all contain a dot, which those of command_table do not, so run_invoke can append these
// rows to that table without a clash.
std::vector<bridge::Command> facility_table(LaunchUri launch,
                                            std::shared_ptr<bridge::WindowHost> window) {
  using bridge::reply;
  using bridge::WindowFlag;
  using bridge::WindowHost;
  constexpr auto S = Arg::string;
  constexpr auto OptS = Arg::optional_string;
  constexpr auto List = Arg::string_list;
  constexpr auto Any = Arg::any;
  // Wraps a plain value that cannot fail in a successful Result, the form reply takes here.
  auto value = [](auto v) { return reply(Result<decltype(v)>(std::move(v))); };
  // An unreadable working directory, for instance a deleted one, yields "/", so path.resolve still
  // has an absolute base.
  auto cwd = [] {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    return ec ? std::string("/") : p.string();
  };
  auto emit = [](const Args& a, std::string_view target) -> Outcome {
    // The name is checked before the target, so a bad name fails even when the event would reach
    // nobody. A valid one sent to an unknown target is answered with null, as a success.
    if (auto ok = check_event(a.str("event")); !ok) return fail(ok.error());
    // The one window is the only target there is; an emission to another reaches nobody.
    if (target == kMainWindow) a.events().emit(a.str("event"), a.json("payload"));
    return Json(nullptr);
  };
  // Each row gives name, run mode, argument keys with their kinds, and body. The body looks
  // arguments up by the same key text, so a key must be renamed in both places.
  std::vector<bridge::Command> table = {
      // clang-format off
      {"opener.open_url",       Runs::inline_, {{"url", S}},  [launch](const Args& a) { return reply(open_url(launch, a.str("url"))); }},
      {"opener.open_path",      Runs::inline_, {{"path", S}}, [launch](const Args& a) { return reply(open_path(launch, a.str("path"))); }},

      {"event.listen",   Runs::inline_, {{"event", S}}, [](const Args& a) -> Outcome {
         if (auto ok = check_event(a.str("event")); !ok) return fail(ok.error());
         a.events().listen(a.str("event"));
         return Json(nullptr); }},
      {"event.unlisten", Runs::inline_, {{"event", S}}, [](const Args& a) -> Outcome {
         if (auto ok = check_event(a.str("event")); !ok) return fail(ok.error());
         a.events().unlisten(a.str("event"));
         return Json(nullptr); }},
      {"event.emit",     Runs::inline_, {{"event", S}, {"payload", Any}}, [emit](const Args& a) { return emit(a, kMainWindow); }},
      {"event.emit_to",  Runs::inline_, {{"target", S}, {"event", S}, {"payload", Any}}, [emit](const Args& a) { return emit(a, a.str("target")); }},

      {"path.temp_dir",          Runs::inline_, {},                              [](const Args&) -> Outcome { auto d = paths::private_temp_dir(); if (!d) return fail(d.error()); return Json(d->string()); }},
      {"path.resolve_directory", Runs::inline_, {{"directory", S}},              [](const Args& a) { return reply(path_ops::standard_dir(a.str("directory"), identity::kAppId)); }},
      {"path.basename",          Runs::inline_, {{"path", S}, {"ext", OptS}},    [value](const Args& a) { return value(path_ops::basename(a.str("path"), a.opt_str("ext").value_or(""))); }},
      {"path.dirname",           Runs::inline_, {{"path", S}},                   [value](const Args& a) { return value(path_ops::dirname(a.str("path"))); }},
      {"path.extname",           Runs::inline_, {{"path", S}},                   [value](const Args& a) { return value(path_ops::extname(a.str("path"))); }},
      {"path.is_absolute",       Runs::inline_, {{"path", S}},                   [value](const Args& a) { return value(path_ops::is_absolute(a.str("path"))); }},
      {"path.join",              Runs::inline_, {{"paths", List}},               [value](const Args& a) { return value(path_ops::join(a.str_list("paths"))); }},
      {"path.normalize",         Runs::inline_, {{"path", S}},                   [value](const Args& a) { return value(path_ops::normalize(a.str("path"))); }},
      {"path.resolve",           Runs::inline_, {{"paths", List}},               [value, cwd](const Args& a) { return value(path_ops::resolve(a.str_list("paths"), cwd())); }},

      {"os.arch",          Runs::inline_, {}, [value](const Args&) { return value(os_info::arch()); }},
      {"os.exe_extension", Runs::inline_, {}, [value](const Args&) { return value(os_info::exe_extension()); }},
      {"os.family",        Runs::inline_, {}, [value](const Args&) { return value(os_info::family()); }},
      {"os.locale",        Runs::inline_, {}, [](const Args&) -> Outcome { auto l = os_info::locale(); return l ? Json(*l) : Json(nullptr); }},
      {"os.type",          Runs::inline_, {}, [value](const Args&) { return value(os_info::type()); }},
      {"os.platform",      Runs::inline_, {}, [value](const Args&) { return value(os_info::platform()); }},
      {"os.version",       Runs::inline_, {}, [value](const Args&) { return value(os_info::version()); }},

      {"window.title",           Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.title()); }); }},
      {"window.theme",           Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.theme()); }); }},
      {"window.inner_size",      Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.inner_size()); }); }},
      {"window.outer_size",      Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.outer_size()); }); }},
      {"window.inner_position",  Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.inner_position()); }); }},
      {"window.outer_position",  Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.outer_position()); }); }},
      {"window.monitors",        Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.monitors()); }); }},
      {"window.cursor_position", Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.cursor_position()); }); }},
      {"window.scale_factor",    Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.scale_factor()); }); }},
      {"window.toggle_maximize", Runs::inline_, {}, [window](const Args&) { return window_query(window, [](WindowHost& w) { return reply(w.toggle_maximize()); }); }},
      // clang-format on
  };
  // These queries differ only in the flag they read, so their rows are generated from this list,
  // and a new flag needs only a line here. The names are string literals and outlive the array.
  const std::pair<std::string_view, WindowFlag> flags[] = {
      {"window.is_always_on_top", WindowFlag::always_on_top},
      {"window.is_closable", WindowFlag::closable},
      {"window.is_decorated", WindowFlag::decorated},
      {"window.is_enabled", WindowFlag::enabled},
      {"window.is_focused", WindowFlag::focused},
      {"window.is_fullscreen", WindowFlag::fullscreen},
      {"window.is_maximizable", WindowFlag::maximizable},
      {"window.is_maximized", WindowFlag::maximized},
      {"window.is_minimizable", WindowFlag::minimizable},
      {"window.is_minimized", WindowFlag::minimized},
      {"window.is_resizable", WindowFlag::resizable},
      {"window.is_visible", WindowFlag::visible},
  };
  for (auto [name, flag] : flags)
    table.push_back({name, Runs::inline_, {}, [window, flag](const Args&) {
                       // `flag` is captured by value at both levels, since the loop variable is
                       // gone by the time the row runs.
                       return window_query(window,
                                           [flag](WindowHost& w) { return reply(w.flag(flag)); });
                     }});
  return table;
}

}  // namespace velmar::facilities

namespace velmar::bridge {

// These conversions live in velmar::bridge, not in facilities, so that argument-dependent lookup
// finds them for the window types when a reply is built.
void to_json(Json& j, const WindowSize& s) {
  j = Json{{"width", s.width}, {"height", s.height}};
}
void to_json(Json& j, const WindowPosition& p) {
  j = Json{{"x", p.x}, {"y", p.y}};
}
// `position` and `size` are converted by their own rules and become nested objects, so a change to
// those shapes also changes this one.
void to_json(Json& j, const Monitor& m) {
  j = Json{{"name", m.name},
           {"position", m.position},
           {"size", m.size},
           {"scale_factor", m.scale_factor}};
}

}  // namespace velmar::bridge
