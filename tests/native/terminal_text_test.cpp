// What the terminal front end writes, fitted to the user's terminal, and the texts that depend
// on what happened: tables of what the user reads.
#include <gtest/gtest.h>

#include <map>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "terminal/console.hpp"
#include "terminal/hints.hpp"
#include "terminal/screen_text.hpp"
#include "terminal/wording.hpp"

namespace velmar::terminal {
namespace {

TEST(terminal_text, the_installers_glyphs_read_as_ascii_where_the_locale_is_not_utf8) {
  const std::pair<std::string, std::string> table[] = {
      {"Downloading Velmar Studio 2.0.0\u2026", "Downloading Velmar Studio 2.0.0..."},
      {"Installed: none \u00b7 Available: v2.0.0", "Installed: none - Available: v2.0.0"},
      {"Verified \u2713", "Verified ok"},
      {"  \u2717 agent-browser: exited 1", "  x agent-browser: exited 1"},
      {"Message bus \u2022", "Message bus *"},
      {"\u26a0 Velmar Studio is currently running.", "! Velmar Studio is currently running."},
      {"Update available: v1.0.0 \u2192 v2.0.0", "Update available: v1.0.0 -> v2.0.0"},
      {"longer than usual \u2014 services", "longer than usual - services"},
      // Foreign text: whatever is not ASCII becomes one "?" a character, a stray byte too.
      {"caf\u00e9 \xe6\x97\xa5", "caf? ?"},
      {"cut \xe2\x80", "cut ??"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(ascii_text(in), want) << in;
}

TEST(terminal_text, a_progress_line_never_reaches_the_last_column) {
  // 42, 23 and 12 columns.
  const std::vector<std::string> stats = {
      "42% \u00b7 1.0 MB of 2.4 MB \u00b7 3.1 MB/s \u00b7 ETA 0s",
      "42% \u00b7 3.1 MB/s \u00b7 ETA 0s", "42% \u00b7 ETA 0s"};
  struct Case {
    std::size_t width;
    bool ascii;
    std::string want;
  };
  const Case table[] = {
      // Wide: a bar of 30 cells.
      {120, false, "[############------------------] " + stats[0]},
      // The bar takes what the statistics leave: 79 - 42 - 3 = 34, at most 30.
      {80, false, "[############------------------] " + stats[0]},
      // 59 - 42 - 3 = 14 cells.
      {60, false, "[#####---------] " + stats[0]},
      // Too narrow for a bar beside the longest wording: a shorter one (49 - 23 - 3 = 23).
      {50, false, "[#########--------------] " + stats[1]},
      {40, false, "[#####--------] " + stats[1]},
      {40, true, "[#####--------] 42% - 3.1 MB/s - ETA 0s"},
      // The shortest wording with a bar; no room for a bar at all: the first wording that fits
      // alone, else the last one cut.
      {30, false, "[#####---------] " + stats[2]},
      {13, false, stats[2]},
      {8, false, "42% \u00b7 E"},
      {0, false, ""},
  };
  for (const auto& c : table) {
    auto line = progress_bar_line(42, stats, c.width, c.ascii);
    EXPECT_EQ(line, c.want) << c.width;
    EXPECT_LT(columns(line), std::max<std::size_t>(c.width, 1)) << c.width;
  }
  EXPECT_EQ(progress_bar_line(100, {"x"}, 40, false), "[##############################] x");
  EXPECT_EQ(progress_bar_line(0, {"x"}, 40, false), "[------------------------------] x");
}

TEST(terminal_text, width_counts_characters_and_cuts_between_them) {
  EXPECT_EQ(columns("a\u00b7b\u2026"), 4u);
  EXPECT_EQ(cut_to("a\u00b7b\u2026", 2), "a\u00b7");
  EXPECT_EQ(cut_to("abc", 10), "abc");
  EXPECT_EQ(cut_to("\xff\xfe", 1), "\xff");
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(terminal_text, a_network_failure_says_what_most_likely_caused_it) {
  const std::string tls =
      "HTTP request failed: SSL certificate problem: unable to get local issuer certificate";
  const std::string refused =
      "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server";
  struct Case {
    std::string error;
    std::map<std::string, std::string> env;
    std::string want;  // empty: no hint
  };
  const std::string extra_ca =
      "The server's certificate is not signed by a root this installer knows. On a network that "
      "inspects TLS, set VELMAR_EXTRA_CA_CERTS to a PEM file holding that network's root "
      "certificate.";
  const Case table[] = {
      {tls, {}, extra_ca},
      {refused,
       {{"https_proxy", "http://alice:s3cret@127.0.0.1:3128/"}},
       "The proxy http://127.0.0.1:3128 (from https_proxy) is not answering: start it, or "
       "correct or unset https_proxy."},
      {refused,
       {{"HTTPS_PROXY", "127.0.0.1:3128"}},
       "The proxy http://127.0.0.1:3128 (from HTTPS_PROXY) is not answering: start it, or "
       "correct or unset HTTPS_PROXY."},
      // A refused connection to another host than the proxy is the server's, not the proxy's.
      {"Failed to connect to 10.0.0.9 port 443 after 3 ms: Couldn't connect to server",
       {{"https_proxy", "http://127.0.0.1:3128"}},
       ""},
      {"Failed to connect to 127.0.0.1 port 31280 after 3 ms: Couldn't connect to server",
       {{"https_proxy", "http://127.0.0.1:3128"}},
       ""},
      {"Failed to connect to ::1 port 1080 after 0 ms: Couldn't connect to server",
       {{"all_proxy", "socks5h://[::1]"}},
       "The proxy socks5h://[::1]:1080 (from all_proxy) is not answering: start it, or correct "
       "or unset all_proxy."},
      {"Could not resolve proxy: proxy.corp",
       {{"https_proxy", "http://proxy.corp:8080"}},
       "The proxy http://proxy.corp:8080 (from https_proxy) has a name that cannot be resolved: "
       "correct or unset https_proxy."},
      {"CONNECT tunnel failed, response 403",
       {{"https_proxy", "http://u:p@proxy.corp:8080"}},
       "The proxy http://proxy.corp:8080 (from https_proxy) refused the connection to the "
       "release server."},
      {refused, {}, ""},
      {"connection reset", {{"https_proxy", "http://127.0.0.1:3128"}}, ""},
  };
  for (const auto& c : table) {
    auto hint = network_hint(c.error, env_of(c.env));
    EXPECT_EQ(hint.value_or(""), c.want) << c.error;
    EXPECT_EQ(hint.value_or("").find("s3cret"), std::string::npos) << "a proxy password";
  }
}

TEST(terminal_text, counts_and_tool_notes_read_as_the_page_writes_them) {
  EXPECT_EQ(count_of(0, "file", "files"), "0 files");
  EXPECT_EQ(count_of(1, "file", "files"), "1 file");
  EXPECT_EQ(count_of(20000, "file", "files"), "20000 files");
  auto text = fsx::read_file(VELMAR_SOURCE_DIR "/page/tests/decisions.cases.json");
  ASSERT_TRUE(text) << text.error();
  const Json table = Json::parse(*text);
  ASSERT_FALSE(table.at("toolFailureMeaning").empty());
  for (const Json& c : table.at("toolFailureMeaning"))
    EXPECT_EQ(tool_failure_meaning(c.at(0).get<std::string>()), c.at(1).get<std::string>());
}

// The licence agreement is the installer's own text: paged with its line breaks, while
// anything else in it that could drive a terminal is still escaped.
TEST(terminal_text, a_paged_text_keeps_its_line_breaks) {
  const std::string text = "TERMS\n\n1. WHO WE ARE\tand\x1b]0;t\x07\r\nend\n";
  const std::string want = "TERMS\n\n1. WHO WE ARE\\tand\\x1b]0;t\\x07\\r\nend\n";
  testing::internal::CaptureStdout();
  {
    Console console;  // standard output is no terminal now: the text is printed, not paged
    EXPECT_EQ(console.shown_lines(text), want);
    console.page(text);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

TEST(terminal_text, a_tool_error_is_shown_by_its_first_line) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"claude install script exited with status 1: curl: (6) no host\n--- last stdout lines "
       "---\nx\n",
       "claude install script exited with status 1: curl: (6) no host"},
      // Nothing on stderr: the colon before the quoted output goes too.
      {"claude install script exited with status 1: \n--- last stdout lines ---\n",
       "claude install script exited with status 1"},
      {"uv exited with status 2\r\nmore", "uv exited with status 2"},
      {"one line", "one line"},
      {"", ""},
  };
  for (auto [error, want] : table) EXPECT_EQ(first_line(error), want) << error;
}

}  // namespace
}  // namespace velmar::terminal
