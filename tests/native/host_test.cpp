// The opener's scopes, the asset origin's lookup rule and the --invoke CLI.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/assets.hpp"
#include "bridge/facilities.hpp"
#include "bridge/identity.hpp"
#include "invoke.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
using testing::ScratchDir;

TEST(opener, url_scope_allows_only_web_mail_and_phone_links) {
  for (const char* ok :
       {"https://console.example.com/keys", "http://localhost:15200", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(facilities::url_allowed(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "velmar://app/", "ftp://x",
                         "HTTPS://x", " https://x", "", "smb://host/share"})
    EXPECT_FALSE(facilities::url_allowed(no)) << no;
}

TEST(opener, open_url_hands_allowed_urls_to_the_default_handler) {
  std::vector<std::string> opened;
  // Stands in for the desktop's handler, so nothing really opens. The empty Result it returns
  // means success, which open_url passes on as its own.
  facilities::LaunchUri launch = [&](const std::string& uri) -> Result<void> {
    opened.push_back(uri);
    return {};
  };
  EXPECT_TRUE(facilities::open_url(launch, "https://example.com/a b"));
  EXPECT_FALSE(facilities::open_url(launch, "file:///etc/passwd"));
  // One entry proves that the file URL never reached the launcher. The space in the first URL
  // arrives as it was given, since open_url does not escape it.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a b"});
}

TEST(opener, path_scope_is_the_log_folder_after_resolving_dots_and_links) {
  ScratchDir home;
  // HOME reaches the code through this source argument and not through the process environment, so
  // the real home folder plays no part.
  auto source = fake_env({{"HOME", home.path().string()}});
  const fs::path logs = home.path() / ".velmar/local/logs";
  fs::create_directories(logs / "sub");
  fs::create_directories(home.path() / "secret");
  // Shares the leading characters of the log folder's name. A plain string-prefix comparison would
  // let it in; the scope has to compare whole path components.
  fs::create_directories(home.path() / ".velmar/local/logs2");
  // The two links point in opposite directions: one lies inside the folder and leads out, the
  // other lies outside and leads in. Only where a link lands decides.
  fs::create_symlink(home.path() / "secret", logs / "escape");
  fs::create_symlink(logs / "sub", home.path() / "inside-link");

  // Dots are resolved before the comparison. For example `logs/sub/../../../secret` goes from
  // `sub` back to `logs`, then to `local`, then to `.velmar`, and ends at `.velmar/secret`,
  // outside the scope although the text begins with the log folder.
  const std::pair<fs::path, bool> cases[] = {
      {logs, true},
      {logs / "", true},
      {logs / "sub", true},
      {logs / "launcher-stdout.log", true},  // need not exist
      {logs / "sub/../sub", true},
      {home.path() / "inside-link", true},  // a link that lands inside
      {logs / "..", false},
      {logs / "../.env", false},
      {logs / "sub/../../../secret", false},
      {logs / "escape", false},  // a link that leads out
      {logs / "escape/x", false},
      {home.path() / ".velmar/local/logs2", false},
      {home.path() / ".velmar/local", false},
      {"/etc", false},
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(facilities::log_path_allowed(path.string(), source).has_value(), allowed) << path;
  EXPECT_FALSE(facilities::log_path_allowed(".velmar/local/logs", source));  // relative
  // The path that passed above fails once the environment gives no HOME: without a home there is
  // no log folder to measure against, so the answer is a refusal.
  EXPECT_FALSE(facilities::log_path_allowed((logs).string(), fake_env({}, std::nullopt)));

  std::vector<std::string> opened;
  auto launch = [&](const std::string& uri) -> Result<void> {
    opened.push_back(uri);
    return {};
  };
  EXPECT_TRUE(facilities::open_path(launch, (logs / "sub").string(), source));
  EXPECT_FALSE(facilities::open_path(launch, (logs / "escape").string(), source));
  ASSERT_EQ(opened.size(), 1u);
  // The launcher gets a URI made from the resolved path. Comparing with the canonical form also
  // keeps the test valid when the scratch folder itself lies behind a link.
  EXPECT_EQ(opened[0], facilities::file_uri(fs::canonical(logs / "sub")));
}

TEST(opener, file_uri_percent_encodes_unsafe_bytes) {
  // The percent sign is encoded as well, as %25; left alone, "%c" would read as the start of an
  // escape. A bare '#' or '?' would begin a fragment or a query and cut the path. Slashes stay.
  EXPECT_EQ(facilities::file_uri("/a b/%c#d?e"), "file:///a%20b/%25c%23d%3Fe");
}

TEST(assets, lookup_follows_the_origin_rule) {
  // C++ has no arrays of length zero, so this holds one byte and the entries below refer to it
  // with a length of 0. Lookup needs only their names.
  static const unsigned char none[] = {0};
  const assets::PackedAsset page[] = {
      {"index.html", "text/html", {none, 0}, 0, ""},
      {"main.js", "text/javascript", {none, 0}, 0, ""},
      {"about.html", "text/html", {none, 0}, 0, ""},
      {"docs/index.html", "text/html", {none, 0}, 0, ""},
      {"a b.css", "text/css", {none, 0}, 0, ""},
  };
  // A request is percent-decoded and matched by name, with ".html" or "/index.html" added where
  // needed: "/about" gives about.html, "/docs" gives docs/index.html, and %6D is 'm', so
  // "/%6Dain.js" gives main.js. Unknown names and broken escapes such as "%zz" fall back to
  // index.html.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},           {"", "index.html"},        {"/main.js", "main.js"},
      {"/main.js/", "main.js"},      {"/about", "about.html"},  {"/docs", "docs/index.html"},
      {"/docs/", "docs/index.html"}, {"/a%20b.css", "a b.css"}, {"/missing.js", "index.html"},
      {"/%6Dain.js", "main.js"},     {"/%zz", "index.html"},
  };
  for (auto [request, served] : cases)
    EXPECT_EQ(assets::lookup(request, page)->name, served) << request;
}

TEST(assets, inflate_restores_the_bytes_and_rejects_a_wrong_size) {
  const unsigned char hello[] = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
                                 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
  // The array's length, 13, is the packed size; the separate 5 is the size expected after
  // inflating.
  assets::PackedAsset a{"x", "text/plain", {hello, sizeof hello}, 5, ""};
  EXPECT_EQ(assets::inflate(a).value(), "hello");
  // The declared size must be met exactly. With 4 the five bytes are refused, not cut down to
  // "hell".
  a.size = 4;
  EXPECT_FALSE(assets::inflate(a));
}

using testing::invoke_installer;

// The exit status has three values: 0 when the command succeeds, 1 when it runs and fails, and 2
// when the call itself is unusable.
TEST(cli, invoke_prints_the_reply_and_exits_by_outcome) {
  ScratchDir home;
  testing::ScopedEnv scoped("HOME", home.path().string());  // inherited by the child
  testing::Invoked r = invoke_installer("install_dir");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"reply\":1,\"ok\":\"" + (home.path() / ".velmar/local").string() + "\"}\n");

  r = invoke_installer("write_installed", R"({"version":"1.2.3"})");
  EXPECT_EQ(r.status, 0);
  // A second process reads what the first one wrote, so the version can only have travelled
  // through the files under HOME.
  r = invoke_installer("read_installed");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Json::parse(r.out)["ok"]["version"], "1.2.3");

  r = invoke_installer("opener.open_path", R"({"path":"/etc"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Json::parse(r.out).contains("err"));

  // An unknown command, a missing `version` and text that is not JSON all count as bad calls,
  // unlike the refused path above, which is the command's own answer.
  EXPECT_EQ(invoke_installer("no_such_command").status, 2);
  EXPECT_EQ(invoke_installer("write_installed", "{}").status, 2);
  EXPECT_EQ(invoke_installer("write_installed", "not json").status, 2);
}

TEST(cli, write_failure_exits_with_one) {
  ScratchDir home;
  testing::ScopedEnv scoped("HOME", home.path().string());
  fs::create_directories(home.path() / ".velmar");  // the lock can be taken; the write fails
  // The unnamed stream is destroyed at the end of this statement, so the file is closed and on
  // disk before the child process starts.
  std::ofstream(home.path() / ".velmar" / "local") << "a file where a directory must go";
  testing::Invoked r = invoke_installer("write_installed", R"({"version":"1"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Json::parse(r.out)["err"].get<std::string>().starts_with(
      "Failed to create .velmar/local dir: "));
}

TEST(cli, invoke_refuses_deep_or_nul_laden_arguments_before_anything_runs) {
  ScratchDir home;
  testing::ScopedEnv scoped("HOME", home.path().string());
  // Deep enough to overflow the stack of a recursive copy; refused before a tree is built.
  const std::string deep =
      R"({"version":"1","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Standard error is captured too, because the refusal is looked for in `r.out`.
  testing::Invoked r = invoke_installer("write_installed", deep, "", /*with_stderr=*/true);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("must be one JSON object"), std::string::npos) << r.out;
  // The arguments include a valid `version`, so this file would exist if the command had run.
  EXPECT_FALSE(fs::exists(home.path() / ".velmar/local/.installed"));

  // A NUL would cut the path short: "…/f\0zzz" must not hash "…/f".
  std::ofstream(home.path() / "f") << "x";
  // The explicit length 4 is needed: built from the literal alone, the string would end at the
  // leading NUL and the path would carry no NUL at all.
  r = invoke_installer(
      "verify_sha256",
      Json{{"path", (home.path() / "f").string() + std::string("\0zzz", 4)},
           {"expectedHash", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"}});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(Json::parse(r.out)["err"],
            "invalid args `path` for command `verify_sha256`: expected a string without NUL "
            "characters");
}

TEST(identity, version_and_identifier_come_from_the_build) {
  EXPECT_EQ(identity::kVersion, std::to_string(identity::kVersionMajor) + "." +
                                    std::to_string(identity::kVersionMinor) + "." +
                                    std::to_string(identity::kVersionPatch));
  // Reverse-domain: at least a domain and its top level before the last label, `installer`.
  const std::string id(identity::kAppId);
  std::vector<std::string> labels;
  // Splits at the dots. "a.b" gives "a" with dot at 1, then starts at 2, finds no further dot and
  // takes the rest. The break must come before the increment, where npos + 1 would wrap to 0 and
  // start over.
  for (size_t start = 0, dot;; start = dot + 1) {
    dot = id.find('.', start);
    labels.push_back(id.substr(start, dot - start));
    if (dot == std::string::npos) break;
  }
  ASSERT_GE(labels.size(), 3u) << id;
  EXPECT_EQ(labels.back(), "installer");
  for (const std::string& label : labels) {
    // Checked separately because all_of is true for an empty range, so a doubled, leading or
    // trailing dot would otherwise pass.
    EXPECT_FALSE(label.empty()) << id;
    EXPECT_TRUE(std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << id;
  }

  // The binary reports the same version.
  FILE* p = ::popen((std::string(VELMAR_INSTALLER_BIN) + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 256> buf{};
  // Takes only the bytes that fread reports, at most 256. That is enough, as only the first line
  // is compared.
  std::string out(buf.data(), std::fread(buf.data(), 1, buf.size(), p));
  ::pclose(p);
  // The first line; the second says which keys the build trusts.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "velmar-installer " + std::string(identity::kVersion) + "\n");
}

}  // namespace
}  // namespace velmar
