#include "commands/ensure_claude_code.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <thread>

#include "support/fs.hpp"
#include "support/http.hpp"
#include "test_env.hpp"
#include "tool_stubs.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::lines_of;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;
using testing::write_stub;

// The process's own variables (the children see the same), with a chosen user database.
paths::Env env_with_user_db(std::optional<std::string> db) {
  return {paths::system_env().getenv, [db] { return db; }};
}

std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A machine in a scratch folder: HOME, TMPDIR and a PATH with stub programs first, and the
// fixed install places moved inside it.
struct Scene {
  ScratchDir dir;
  fs::path bin = dir / "bin";
  fs::path home = dir / "home";
  fs::path tmp = dir / "tmp";
  fs::path opt_place = dir / "opt" / "homebrew" / "bin" / "claude";
  fs::path usr_place = dir / "usr" / "local" / "bin" / "claude";
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  ScopedEnv home_var{"HOME", home.string()};

  Scene() {
    fs::create_directories(home);
    fs::create_directories(tmp);
    fs::create_directories(bin);
  }

  ClaudeOptions options(std::chrono::milliseconds limit = 10s) {
    return {.env = env_with_user_db(home.string()),
            .limits = {.install = limit},
            .fixed_places = {opt_place, usr_place}};
  }

  // curl: records its arguments, then prints `script` as the fetched install script.
  void curl_serving(const std::string& script) {
    write_stub(bin / "curl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                 q(dir / "curl.args") + "\ncat <<'VENDOR_SCRIPT'\n" + script +
                                 "VENDOR_SCRIPT\n");
  }
  void curl_with(const std::string& body) {
    write_stub(bin / "curl", "touch " + q(dir / "curl.ran") + "\n" + body);
  }
  // bash: records its arguments, the modes of the script and its folder and the HOME it got,
  // then runs the script.
  void bash_recording() {
    write_stub(bin / "bash",
               "{ printf '%s\\n' \"$#\" \"$1\"; stat -c '%a' \"$1\" \"$(dirname \"$1\")\"; "
               "printf '%s\\n' \"${HOME-unset}\"; } > " +
                   q(dir / "bash.record") + "\nexec /bin/sh \"$1\"\n");
  }
  bool bash_ran() const { return fs::exists(dir / "bash.record"); }
};

const std::string kPlacesTool =
    "mkdir -p \"$HOME/.local/bin\"\n"
    "printf '#!/bin/sh\\n' > \"$HOME/.local/bin/claude\"\n"
    "chmod 755 \"$HOME/.local/bin/claude\"\n"
    "echo 'Claude Code installed'\n";

TEST(discover_claude, searches_path_then_home_then_fixed_places) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> setup;
    std::function<std::optional<fs::path>(const Scene&)> expected;
  };
  auto file = [](const fs::path& p, fs::perms mode) { write_stub(p, "", mode); };
  const fs::perms exec = fs::perms(0755), plain = fs::perms(0644);
  const std::vector<Case> cases = {
      {"executable on PATH wins",
       [&](Scene& s) {
         file(s.bin / "claude", exec);
         file(s.home / ".local" / "bin" / "claude", exec);
       },
       [](const Scene& s) { return s.bin / "claude"; }},
      {"not executable on PATH is passed over",
       [&](Scene& s) {
         file(s.bin / "claude", plain);
         file(s.home / ".local" / "bin" / "claude", exec);
       },
       [](const Scene& s) { return s.home / ".local" / "bin" / "claude"; }},
      {"directory on PATH is passed over",
       [&](Scene& s) {
         fs::create_directories(s.bin / "claude");
         file(s.usr_place, plain);
       },
       [](const Scene& s) { return s.usr_place; }},
      {"~/.local/bin before ~/.claude/local",
       [&](Scene& s) {
         file(s.home / ".local" / "bin" / "claude", plain);
         file(s.home / ".claude" / "local" / "claude", plain);
       },
       [](const Scene& s) { return s.home / ".local" / "bin" / "claude"; }},
      {"~/.claude/local/claude found though not executable",
       [&](Scene& s) { file(s.home / ".claude" / "local" / "claude", plain); },
       [](const Scene& s) { return s.home / ".claude" / "local" / "claude"; }},
      {"homebrew place a directory: skipped",
       [&](Scene& s) {
         fs::create_directories(s.opt_place);
         file(s.usr_place, plain);
       },
       [](const Scene& s) { return s.usr_place; }},
      {"homebrew place before /usr/local",
       [&](Scene& s) {
         file(s.opt_place, plain);
         file(s.usr_place, plain);
       },
       [](const Scene& s) { return s.opt_place; }},
      {"link to a file is followed",
       [&](Scene& s) {
         file(s.dir / "real-claude", plain);
         fs::create_directories(s.home / ".local" / "bin");
         fs::create_symlink(s.dir / "real-claude", s.home / ".local" / "bin" / "claude");
       },
       [](const Scene& s) { return s.home / ".local" / "bin" / "claude"; }},
      {"dangling link is skipped",
       [&](Scene& s) {
         fs::create_directories(s.home / ".local" / "bin");
         fs::create_symlink(s.dir / "nowhere", s.home / ".local" / "bin" / "claude");
       },
       [](const Scene&) { return std::nullopt; }},
      {"nothing anywhere", [](Scene&) {}, [](const Scene&) { return std::nullopt; }},
  };
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    EXPECT_EQ(discover_claude(s.options().env, s.options().fixed_places), c.expected(s)) << c.name;
  }

  // Without a home directory only PATH is searched: the fixed places are not tried.
  Scene s;
  file(s.usr_place, plain);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(discover_claude(env_with_user_db(std::nullopt), {s.opt_place, s.usr_place}),
            std::nullopt);
  // An empty PATH entry (the working directory) is no place to take the tool from.
  ScopedEnv cwd_path("PATH", ":" + s.bin.string());
  const auto cwd = fs::current_path();
  fs::current_path(s.dir.path());
  write_stub(s.dir / "claude", "", exec);
  EXPECT_EQ(discover_claude(env_with_user_db(std::nullopt), {}), std::nullopt);
  fs::current_path(cwd);
}

TEST(ensure_claude_code, a_copy_on_path_is_returned_and_nothing_runs) {
  Scene s;
  write_stub(s.bin / "claude", "");
  s.curl_with("exit 0\n");
  auto r = ensure_claude_code(s.options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(Json(*r)),
            json::dump(Json{{"path", (s.bin / "claude").string()}, {"installed_now", false}}));
  EXPECT_FALSE(fs::exists(s.dir / "curl.ran"));
}

TEST(ensure_claude_code, the_script_is_fetched_over_https_into_a_private_file_then_run) {
  Scene s;
  s.curl_serving(kPlacesTool + "cat > " + q(s.dir / "stdin") + "\n");
  s.bash_recording();
  auto r = ensure_claude_code(s.options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, (s.home / ".local" / "bin" / "claude").string());
  EXPECT_TRUE(r->installed_now);

  EXPECT_EQ(lines_of(s.dir / "curl.args"),
            (std::vector<std::string>{"--proto", "=https", "--tlsv1.2", "-fsSL",
                                      "https://claude.ai/install.sh"}));
  const auto bash = lines_of(s.dir / "bash.record");
  ASSERT_EQ(bash.size(), 5u);
  EXPECT_EQ(bash[0], "1");  // the script file is its one argument
  EXPECT_EQ(fs::path(bash[1]).parent_path().parent_path(), s.tmp);
  EXPECT_EQ(bash[2], "600");  // the script
  EXPECT_EQ(bash[3], "700");  // its folder
  EXPECT_EQ(bash[4], s.home.string());
  EXPECT_EQ(slurp(s.dir / "stdin"), "");  // standard input empty
  EXPECT_TRUE(fs::is_empty(s.tmp));       // file and folder removed
}

// With VELMAR_EXTRA_CA_CERTS set, curl trusts the built-in roots and the company's root;
// a setting that cannot be read fetches nothing.
TEST(ensure_claude_code, extra_ca_certs_reach_the_script_fetch) {
  Scene s;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -keyout " +
                         q(s.dir / "ca.key") + " -out " + q(s.dir / "ca.pem") +
                         " -days 2 -subj '/CN=Company Root' >/dev/null 2>&1")
                            .c_str()),
            0);
  ScopedEnv extra("VELMAR_EXTRA_CA_CERTS", (s.dir / "ca.pem").string());
  write_stub(s.bin / "curl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                 q(s.dir / "curl.args") + "\ncp \"$5\" " + q(s.dir / "roots.copy") +
                                 "\ncat <<'VENDOR_SCRIPT'\n" + kPlacesTool + "VENDOR_SCRIPT\n");
  s.bash_recording();
  auto r = ensure_claude_code(s.options());
  ASSERT_TRUE(r) << r.error();
  const auto args = lines_of(s.dir / "curl.args");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[3], "--cacert");
  EXPECT_EQ(fs::path(args[4]).filename(), "roots.pem");
  const std::string roots = slurp(s.dir / "roots.copy");
  EXPECT_TRUE(roots.starts_with(std::string(http::builtin_roots()))) << "built-in roots first";
  // The company's certificate, as the file holds it, ends the set.
  EXPECT_TRUE(roots.ends_with(slurp(s.dir / "ca.pem")));
  EXPECT_TRUE(fs::is_empty(s.tmp));

  fs::remove(s.dir / "curl.args");
  fs::remove(s.home / ".local" / "bin" / "claude");
  ScopedEnv missing("VELMAR_EXTRA_CA_CERTS", (s.dir / "missing.pem").string());
  auto refused = ensure_claude_code(s.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not run claude install script: VELMAR_EXTRA_CA_CERTS names " +
                                 (s.dir / "missing.pem").string() +
                                 ", which cannot be read: " + fsx::error_text(ENOENT));
  EXPECT_FALSE(fs::exists(s.dir / "curl.args"));
}

TEST(ensure_claude_code, a_failed_fetch_runs_nothing_and_reports_curl) {
  Scene s;
  s.bash_recording();
  struct Case {
    std::string curl;
    std::string error;
  };
  for (const Case& c : {
           Case{"echo 'curl: (6) Could not resolve host: claude.ai' >&2\nexit 6\n",
                "claude install script exited with exit status: 6: curl: (6) Could not resolve "
                "host: claude.ai\n--- last stdout lines ---\n"},
           // The connection drops mid-script: the part received must never run.
           Case{"printf 'touch " + (s.dir / "half-run").string() +
                    "\\necho par' \necho 'curl: (18) transfer closed with 100 bytes remaining' "
                    ">&2\nexit 18\n",
                "claude install script exited with exit status: 18: curl: (18) transfer closed "
                "with 100 bytes remaining\n--- last stdout lines ---\n"},
           Case{"echo 'curl: (22) The requested URL returned error: 404' >&2\nexit 22\n",
                "claude install script exited with exit status: 22: curl: (22) The requested URL "
                "returned error: 404\n--- last stdout lines ---\n"},
       }) {
    s.curl_with(c.curl);
    auto r = ensure_claude_code(s.options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(s.bash_ran());
    EXPECT_FALSE(fs::exists(s.dir / "half-run"));
    EXPECT_TRUE(fs::is_empty(s.tmp));
  }
}

TEST(ensure_claude_code, a_failing_script_reports_its_status_stderr_and_last_stdout_lines) {
  Scene s;
  s.bash_recording();
  // 20 lines, one ending in CR LF; standard error with surrounding blanks, a broken
  // UTF-8 sequence and a byte that is never UTF-8.
  s.curl_serving(
      "i=1\nwhile [ $i -le 20 ]; do\n"
      "  if [ $i -eq 15 ]; then printf 'line %s\\r\\n' $i; else echo \"line $i\"; fi\n"
      "  i=$((i+1))\ndone\n"
      "printf '\\n\\t  first problem\\n\\342\\202 cut \\377 byte \\n\\n' >&2\n"
      "exit 3\n");
  auto r = ensure_claude_code(s.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "claude install script exited with exit status: 3: first problem\n"
            "\xEF\xBF\xBD cut \xEF\xBF\xBD byte\n--- last stdout lines ---\n"
            "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20");
  EXPECT_TRUE(fs::is_empty(s.tmp));

  s.curl_serving("printf 'only\\n\\nlast'\nkill -TERM $$\n");
  r = ensure_claude_code(s.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "claude install script exited with signal: 15 (SIGTERM): \n--- last stdout lines "
            "---\nonly\n\nlast");
}

TEST(ensure_claude_code, a_script_that_places_nothing_ends_with_the_manual_command) {
  Scene s;
  s.bash_recording();
  s.curl_serving("echo 'all done'\n");
  auto r = ensure_claude_code(s.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Claude Code install script ran but the binary was not found afterwards. Try "
            "installing manually: curl -fsSL https://claude.ai/install.sh | bash");
}

TEST(ensure_claude_code, home_is_filled_in_only_when_absent) {
  struct Case {
    std::optional<std::string> home;
    std::string child_sees;
  };
  Scene s;
  s.bash_recording();
  s.curl_serving("exit 1\n");
  for (const Case& c : {Case{std::nullopt, s.home.string()}, Case{"", ""},
                        Case{(s.dir / "elsewhere").string(), (s.dir / "elsewhere").string()}}) {
    ScopedEnv home("HOME", c.home);
    auto r = ensure_claude_code(s.options());
    ASSERT_FALSE(r);
    const auto bash = lines_of(s.dir / "bash.record");
    ASSERT_EQ(bash.size(), 5u);
    EXPECT_EQ(bash[4], c.child_sees) << c.home.value_or("(unset)");
  }
}

TEST(ensure_claude_code, a_script_outliving_the_limit_is_killed_with_its_children) {
  Scene s;
  s.bash_recording();
  const fs::path pid = s.dir / "sleeper.pid";
  s.curl_serving("sleep 30 &\necho $! > " + q(pid) + "\nwait\n");
  const auto before = std::chrono::steady_clock::now();
  auto r = ensure_claude_code(s.options(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "claude install script timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(testing::gone_within(pid, 5s));
  EXPECT_TRUE(fs::is_empty(s.tmp));

  // A shutdown ends it at once.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  ClaudeOptions options = s.options(30s);
  options.stop = stop.get_token();
  r = ensure_claude_code(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "install task join error: task was cancelled");
}

TEST(ensure_claude_code, a_command_that_cannot_start_is_reported) {
  Scene s;
  {
    ScopedEnv no_tools("PATH", (s.dir / "empty").string());
    auto r = ensure_claude_code(s.options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "could not run claude install script: No such file or directory (os error 2)");
  }
  ScopedEnv gone_tmp("TMPDIR", (s.dir / "missing").string());
  auto r = ensure_claude_code(s.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "could not run claude install script: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmar::commands
