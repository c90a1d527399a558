// The facilities of the page's permission set through JSON, as the page calls them: path
// operations, standard directories, operating-system information, events, window queries.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <memory>

#include "bridge/bridge.hpp"
#include "bridge/facilities.hpp"
#include "bridge/identity.hpp"
#include "bridge/os_info.hpp"
#include "bridge/path_ops.hpp"
#include "bridge_harness.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using bridge::WindowFlag;
using testing::fake_env;
using testing::Recorder;
using testing::ScopedEnv;

// Each test builds its own Page, so a listener registered in one never receives an event from
// another. The order of the members matters: `out` is initialised before `dispatcher`, which is
// constructed from it.
struct Page {
  std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
  bridge::Dispatcher dispatcher;

  // The callback put in the table accepts any string and does nothing. With the default null
  // window the table still holds the window commands, but they fail, as the last test expects.
  explicit Page(std::shared_ptr<bridge::WindowHost> window = nullptr)
      : dispatcher(out, facilities::facility_table(
                            [](const std::string&) -> Result<void> { return {}; }, window)) {}

  // When `before` is given it receives the messages posted to the page ahead of the reply, which
  // is how the event test sees an emission.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::vector<Json>* before = nullptr) {
    return testing::call(dispatcher, *out, cmd, args, before);
  }
  // A reply without "ok" is recorded as a failure but does not stop the test. The null returned
  // then makes the caller's comparison fail as well, unless null was expected, so the check on the
  // member itself is needed.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args << " -> " << r;
    return r.value("ok", Json());
  }
  // The counterpart of ok(). After an unexpected success it gives an empty string, in which a
  // caller's find() comes up with npos, so the case fails there too.
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args << " -> " << r;
    return r.value("err", "");
  }
};

TEST(facilities, path_operations_are_plain_text_work) {
  Page page;
  struct Case {
    const char* cmd;
    Json args;
    Json expected;
  };
  // None of these paths has to exist, since the results follow from the text. In "../a/../../b"
  // the second ".." cancels "a", and the third has nothing left to cancel in a relative path and
  // is kept, which gives "../../b". At the root there is nothing to climb to, so "/../.." is "/".
  // The two list operations differ on a later absolute part: join makes "/a/b" of "/a" and "/b",
  // while resolve starts again at "/b".
  const Case cases[] = {
      {"path.basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"path.basename", {{"path", "/a/b/"}}, "b"},
      {"path.basename", {{"path", "/"}}, ""},
      {"path.basename", {{"path", "c"}}, "c"},
      {"path.basename", {{"path", ""}}, ""},
      {"path.basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, "b.tar"},
      {"path.basename", {{"path", "/a/.gz"}, {"ext", ".gz"}}, ".gz"},  // nothing would be left
      {"path.basename", {{"path", "/a/b.gz"}, {"ext", nullptr}}, "b.gz"},
      {"path.dirname", {{"path", "/a/b"}}, "/a"},
      {"path.dirname", {{"path", "/a/b//"}}, "/a"},
      {"path.dirname", {{"path", "/a"}}, "/"},
      {"path.dirname", {{"path", "/"}}, "/"},
      {"path.dirname", {{"path", "a"}}, "."},
      {"path.dirname", {{"path", "a/b"}}, "a"},
      {"path.dirname", {{"path", ""}}, "."},
      {"path.extname", {{"path", "a.tar.gz"}}, "gz"},
      {"path.extname", {{"path", "/x/z.txt/"}}, "txt"},
      {"path.extname", {{"path", ".env"}}, ""},
      {"path.extname", {{"path", "a."}}, ""},
      {"path.extname", {{"path", "/x.y/z"}}, ""},
      {"path.is_absolute", {{"path", "/x"}}, true},
      {"path.is_absolute", {{"path", "x/y"}}, false},
      {"path.is_absolute", {{"path", ""}}, false},
      {"path.normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d"},
      {"path.normalize", {{"path", "../a/../../b"}}, "../../b"},
      {"path.normalize", {{"path", "/../.."}}, "/"},
      {"path.normalize", {{"path", "a/.."}}, "."},
      {"path.normalize", {{"path", ""}}, "."},
      {"path.join", {{"paths", {"/a", "b/", "../c"}}}, "/a/c"},
      {"path.join", {{"paths", {"/a", "/b"}}}, "/a/b"},
      {"path.join", {{"paths", {"", "a", ""}}}, "a"},
      {"path.join", {{"paths", Json::array()}}, "."},
      {"path.resolve", {{"paths", {"/a", "b", "../c"}}}, "/a/c"},
      {"path.resolve", {{"paths", {"/a", "/b", "c/"}}}, "/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(page.ok(c.cmd, c.args), c.expected) << c.cmd << c.args;

  // Without an absolute part, resolving starts from the working directory.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(page.ok("path.resolve", {{"paths", {"x", "./y"}}}), cwd + "/x/y");
  // No parts at all is not an error: the result is the working directory itself, without a
  // trailing slash.
  EXPECT_EQ(page.ok("path.resolve", {{"paths", Json::array()}}), cwd);

  // The dispatcher's rules hold for facilities as for commands.
  EXPECT_NE(page.err("path.join", {{"paths", "/a"}}).find("`paths`"), std::string::npos);
  // One element of the wrong type fails the whole argument, and the message names the argument.
  EXPECT_NE(page.err("path.join", {{"paths", {"/a", 1}}}).find("`paths`"), std::string::npos);
  EXPECT_NE(page.err("path.basename", Json::object()).find("path"), std::string::npos);
  // The explicit length of 4 keeps the NUL and the "b" behind it. Built from the literal alone,
  // the string would end after "/a" and be a valid path.
  EXPECT_NE(page.err("path.normalize", {{"path", std::string("/a\0b", 4)}}).find("NUL"),
            std::string::npos);
}

TEST(facilities, standard_directories_follow_the_xdg_rules) {
  const std::string id(identity::kAppId);
  // HOME ends in a slash to show that it is trimmed before anything is appended. The relative
  // XDG_CONFIG_HOME must lose to "$HOME/.config", and XDG_DATA_HOME is left out so that the data
  // directories take their default, "$HOME/.local/share".
  const auto env = fake_env({{"HOME", "/home/u/"},
                             {"TMPDIR", "/scratch"},
                             {"XDG_CACHE_HOME", "/var/cache/u"},
                             {"XDG_CONFIG_HOME", "relative/is/ignored"},
                             {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  const std::pair<const char*, std::string> cases[] = {
      {"temp", "/scratch"},
      {"home", "/home/u"},
      {"cache", "/var/cache/u"},
      {"config", "/home/u/.config"},
      {"data", "/home/u/.local/share"},
      {"local_data", "/home/u/.local/share"},
      {"runtime", "/run/user/1000"},
      {"app_cache", "/var/cache/u/" + id},
      {"app_config", "/home/u/.config/" + id},
      {"app_data", "/home/u/.local/share/" + id},
      {"app_local_data", "/home/u/.local/share/" + id},
      {"app_log", "/home/u/.local/share/" + id + "/logs"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(path_ops::standard_dir(name, identity::kAppId, env).value_or("?"), expected) << name;

  // An empty environment separates three behaviours: the runtime directory has no default, the
  // cache directory needs HOME for its default, and the temporary directory falls back to a fixed
  // path.
  const auto bare = fake_env({});
  EXPECT_EQ(path_ops::standard_dir("runtime", identity::kAppId, bare).error(),
            "The runtime directory is not set");
  EXPECT_EQ(path_ops::standard_dir("cache", identity::kAppId, bare).error(),
            "Could not determine home directory");
  EXPECT_EQ(path_ops::standard_dir("temp", identity::kAppId, bare).value(), "/tmp");

  // Through the page: the process's own environment, and the facility's error string.
  testing::ScratchDir home;
  // The command takes no environment argument, so the process's own variables are changed.
  // XDG_CACHE_HOME has to be unset, because a value on the machine running the tests would win
  // over the ".cache" folder below HOME.
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv c("XDG_CACHE_HOME", std::nullopt);
  Page page;
  EXPECT_EQ(page.ok("path.resolve_directory", {{"directory", "app_cache"}}),
            (home.path() / ".cache" / id).string());
  EXPECT_EQ(page.err("path.resolve_directory", {{"directory", "desktop"}}),
            "unknown directory `desktop`");
}

TEST(facilities, os_information_never_includes_the_host_name) {
  Page page;
  // The expected version and architecture come from the running kernel, so the test holds on
  // whatever Linux machine runs it.
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(page.ok("os.family"), "unix");
  EXPECT_EQ(page.ok("os.type"), "linux");
  EXPECT_EQ(page.ok("os.platform"), "linux");
  EXPECT_EQ(page.ok("os.exe_extension"), "");
  EXPECT_EQ(page.ok("os.version"), u.release);
  EXPECT_EQ(page.ok("os.arch"), u.machine);  // a native build runs on its own architecture
  // Both spellings must be absent from the table: the error is the one for an unknown command, not
  // a refusal by a handler.
  for (const char* forbidden : {"os.hostname", "os.host_name"})
    EXPECT_EQ(page.err(forbidden), std::string("command ") + forbidden + " not found");

  // LC_ALL outranks LC_MESSAGES, which outranks LANG, and an empty value counts as unset. The
  // encoding after "." and the modifier after "@" are cut and "_" becomes "-", so "sr_RS@latin"
  // gives "sr-RS". The C and POSIX locales name no language and give null, as does a value that is
  // not shaped like a locale.
  const std::pair<std::map<std::string, std::string>, Json> locales[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_CA"}}, "fr-CA"},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_CA"}, {"LC_ALL", "sr_RS@latin"}}, "sr-RS"},
      {{{"LC_ALL", ""}, {"LANG", "en_GB.ISO-8859-1"}}, "en-GB"},
      {{{"LANG", "C.UTF-8"}}, nullptr},
      {{{"LANG", "POSIX"}}, nullptr},
      {{{"LANG", "../../x"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& [vars, expected] : locales) {
    auto got = os_info::locale(fake_env(vars));
    // A missing locale is turned into JSON null, so one column of the table can hold both
    // outcomes.
    EXPECT_EQ(got ? Json(*got) : Json(nullptr), expected) << Json(vars);
  }
  // LC_ALL is the variable to set here because it outranks the others, so the tester's own LANG or
  // LC_MESSAGES cannot change the answer.
  ScopedEnv all("LC_ALL", "pt_BR.UTF-8");
  EXPECT_EQ(page.ok("os.locale"), "pt-BR");
}

TEST(facilities, events_are_emitted_to_the_page_window_only) {
  Page page;
  std::vector<Json> posted;
  // Without this registration the emissions below would post nothing, as the studio:other case
  // shows.
  page.ok("event.listen", {{"event", "studio:ready"}});

  // The emission arrives as a message of its own ahead of the reply, and the reply carries only
  // null.
  EXPECT_EQ(page.call("event.emit", {{"event", "studio:ready"}, {"payload", {{"n", 1}}}}, &posted),
            (Json{{"reply", 1}, {"ok", nullptr}}));
  EXPECT_EQ(posted, (std::vector<Json>{{{"event", "studio:ready"}, {"payload", {{"n", 1}}}}}));

  // An omitted payload reaches the listener as an explicit null, so the message keeps its two
  // members.
  page.call("event.emit_to", {{"target", "main"}, {"event", "studio:ready"}}, &posted);
  EXPECT_EQ(posted, (std::vector<Json>{{{"event", "studio:ready"}, {"payload", nullptr}}}));

  // There is no other window: the emission reaches nobody, and that is no error.
  EXPECT_TRUE(page.call("event.emit_to", {{"target", "other"}, {"event", "studio:ready"}}, &posted)
                  .contains("ok"));
  // `posted` held one message after the call before, so this also relies on each call replacing
  // the contents instead of appending.
  EXPECT_EQ(posted, std::vector<Json>{});

  // Nobody listens to this one.
  page.call("event.emit", {{"event", "studio:other"}, {"payload", 1}}, &posted);
  EXPECT_EQ(posted, std::vector<Json>{});

  // Emitting, listening and unlistening share one rule for names. It refuses an empty name, a
  // space, a quote and a letter outside ASCII, while the colon in "studio:ready" is accepted.
  for (const char* cmd : {"event.emit", "event.listen", "event.unlisten"})
    for (const char* name : {"", "bad name", "x\"y", "ä"})
      EXPECT_TRUE(page.err(cmd, {{"event", name}}).starts_with("invalid event name"))
          << cmd << name;
  // The event name is valid here, so that the missing target is what the error is about.
  EXPECT_NE(page.err("event.emit_to", {{"event", "a"}}).find("target"), std::string::npos);
}

// Answers every query from fixed values; flags are true only for `raised`.
class FakeWindow final : public bridge::WindowHost {
 public:
  // An empty optional compares unequal to every flag, so until a test sets it all flags are false.
  std::optional<WindowFlag> raised;
  int toggles = 0;
  // Once set, every query and the toggle fail with the message the page also gets when it has no
  // window at all.
  bool gone = false;

  Result<std::string> title() override { return check("Velmar Studio Installer"); }
  Result<std::string> theme() override { return check("dark"); }
  // Inner and outer values differ, so a command wired to the wrong one of the pair is noticed.
  Result<bridge::WindowSize> inner_size() override { return check(bridge::WindowSize{1280, 1040}); }
  Result<bridge::WindowSize> outer_size() override { return check(bridge::WindowSize{1300, 1100}); }
  Result<bridge::WindowPosition> inner_position() override {
    return check(bridge::WindowPosition{10, 60});
  }
  Result<bridge::WindowPosition> outer_position() override {
    return check(bridge::WindowPosition{0, 0});
  }
  Result<std::vector<bridge::Monitor>> monitors() override {
    return check(std::vector<bridge::Monitor>{{"DP-1", {0, 0}, {3840, 2160}, 2.0}});
  }
  Result<bridge::WindowPosition> cursor_position() override {
    // A negative coordinate shows that the sign survives the way into JSON.
    return check(bridge::WindowPosition{-5, 7});
  }
  Result<double> scale_factor() override { return check(2.0); }
  Result<bool> flag(WindowFlag which) override { return check(raised == which); }
  // There is no value to hand to check(), so the test for `gone` is repeated here. It comes before
  // the count, so a failed toggle leaves `toggles` unchanged.
  Result<void> toggle_maximize() override {
    if (gone) return fail("window main is not available");
    ++toggles;
    return {};
  }

 private:
  template <class T>
  Result<T> check(T value) {
    if (gone) return fail("window main is not available");
    return value;
  }
};

TEST(facilities, window_queries_reach_the_window_as_json) {
  auto window = std::make_shared<FakeWindow>();
  // The test and the page's table share this one object, so changes to `raised` and `gone` below
  // take effect on the next call.
  Page page(window);
  EXPECT_EQ(page.ok("window.title"), "Velmar Studio Installer");
  EXPECT_EQ(page.ok("window.theme"), "dark");
  EXPECT_EQ(page.ok("window.inner_size"), (Json{{"width", 1280}, {"height", 1040}}));
  EXPECT_EQ(page.ok("window.outer_size"), (Json{{"width", 1300}, {"height", 1100}}));
  EXPECT_EQ(page.ok("window.inner_position"), (Json{{"x", 10}, {"y", 60}}));
  EXPECT_EQ(page.ok("window.outer_position"), (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(page.ok("window.cursor_position"), (Json{{"x", -5}, {"y", 7}}));
  EXPECT_EQ(page.ok("window.scale_factor"), 2.0);
  EXPECT_EQ(page.ok("window.monitors"), Json::parse(R"([{"name":"DP-1","position":{"x":0,"y":0},
      "size":{"width":3840,"height":2160},"scale_factor":2.0}])"));
  EXPECT_EQ(page.ok("window.toggle_maximize"), nullptr);
  // The reply to a toggle is null, so the counter is the proof that the call arrived.
  EXPECT_EQ(window->toggles, 1);

  // Each flag's name asks for that flag and no other.
  const std::pair<const char*, WindowFlag> flags[] = {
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
  // Twelve rounds of twelve queries, with exactly one true answer expected in each round. Two
  // names wired to each other's flag would fail in both of their rounds.
  for (auto [raised_name, raised] : flags) {
    window->raised = raised;
    for (auto [name, flag] : flags) EXPECT_EQ(page.ok(name), flag == raised) << name;
  }

  // Only queries and the toggle: nothing that would change the window otherwise.
  for (const char* absent : {"window.set_title", "window.close", "window.set_size",
                             "window.maximize", "window.hide", "window.set_always_on_top"})
    EXPECT_EQ(page.err(absent), std::string("command ") + absent + " not found");

  // The table still holds the window, so the message now comes from the window's own failure and
  // must reach the page unchanged.
  window->gone = true;
  EXPECT_EQ(page.err("window.title"), "window main is not available");
  EXPECT_EQ(page.err("window.toggle_maximize"), "window main is not available");
}

TEST(facilities, without_a_window_the_window_queries_fail_cleanly) {
  Page page;  // as in --invoke
  // A size query and a flag query stand for the two kinds of getter; both answer with an error
  // instead of touching the null window.
  EXPECT_EQ(page.err("window.inner_size"), "window main is not available");
  EXPECT_EQ(page.err("window.is_visible"), "window main is not available");
}

}  // namespace
}  // namespace velmar
