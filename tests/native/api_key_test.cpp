// VELMAR_API_KEY through the real binary: taken once, never handed to a child, and usable by
// --invoke write_env_file in place of a key on the command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "invoke.hpp"
#include "loopback.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::shell_quote;
using testing::slurp;

constexpr const char* kKey = "sk-velmar-test-0123456789";

struct Ran {
  int status = -1;
  std::string out;
};

// `stdin_text` is fed to the installer's standard input.
Ran run(const std::string& env, const std::string& args, const std::string& stdin_text = "") {
  const std::string line = "printf %s " + shell_quote(stdin_text) + " | env " + env + " " +
                           std::string(VELMAR_INSTALLER_BIN) + " " + args + " 2>&1";
  Ran r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The vendor's install script is fetched by the first child the installer starts; a stand-in
// curl writes down the environment it was given.
TEST(api_key, children_never_inherit_velmar_api_key) {
  ScratchDir home, bin;
  const auto env_seen = home / "curl.env";
  {
    std::ofstream stub(bin / "curl");
    stub << "#!/bin/sh\nenv > " << shell_quote(env_seen.string()) << "\nexit 7\n";
  }
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const std::string env =
      "HOME=" + shell_quote(home.path().string()) + " TMPDIR=" + shell_quote(home.path().string()) +
      " PATH=" + shell_quote(bin.path().string() + ":/usr/bin:/bin") + " VELMAR_API_KEY=" + kKey;
  const auto r = run(env, "--invoke ensure_claude_code '{}'");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string seen = slurp(env_seen);
  ASSERT_NE(seen.find("PATH="), std::string::npos) << "the stand-in curl did not run: " << r.out;
  EXPECT_EQ(seen.find("VELMAR_API_KEY"), std::string::npos);
  EXPECT_EQ(seen.find(kKey), std::string::npos);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

TEST(api_key, write_env_file_takes_the_key_from_stdin_or_the_variable) {
  struct Case {
    const char* name;
    std::string args, stdin_text, with_variable;
    int status;
    std::string env_line;  // expected in .env; empty when the call is refused
  };
  const Case cases[] = {
      {"standard input", R"({"openaiKey":"-"})", std::string(kKey) + "\n", "", 0,
       std::string("OPENAI_API_KEY=") + kKey},
      {"standard input without a line end", R"({"groqKey":"-"})", kKey, "", 0,
       std::string("GROQ_API_KEY=") + kKey},
      {"the variable", R"({"anthropicKey":"$VELMAR_API_KEY"})", "", kKey, 0,
       std::string("ANTHROPIC_API_KEY=") + kKey},
      {"the variable unset", R"({"anthropicKey":"$VELMAR_API_KEY"})", "", "", 2, ""},
      {"two keys from one input", R"({"openaiKey":"-","groqKey":"-"})", "a\nb\n", "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    const std::string env = (c.with_variable.empty() ? std::string("-u VELMAR_API_KEY")
                                                     : "VELMAR_API_KEY=" + c.with_variable) +
                            " HOME=" + shell_quote(home.path().string());
    const auto r = run(env, "--invoke write_env_file " + shell_quote(c.args), c.stdin_text);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    const std::string written = slurp(home / ".velmar/local/.env");
    if (c.env_line.empty()) {
      EXPECT_EQ(written, "");
    } else {
      EXPECT_NE(written.find(c.env_line + "\n"), std::string::npos) << written;
    }
  }
}

}  // namespace
}  // namespace velmar
