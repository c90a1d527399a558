#include "commands/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

#include "bounded_child.hpp"
#include "invoke.hpp"
#include "planted.hpp"
#include "support/fs.hpp"
#include "support/install_lock.hpp"
#include "support/json.hpp"
#include "support/yaml_doc.hpp"
#include "test_env.hpp"
#include "yaml_compare.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
using testing::Planted;
using testing::ScratchDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Obviously fake keys: none of them may ever show up in output.
constexpr const char* kOpenAi = "sk-test-FAKE-openai-0000";
constexpr const char* kAnthropic = "sk-ant-test-FAKE-1111";
constexpr const char* kGroq = "gsk_test_FAKE_2222";
constexpr const char* kGemini = "AIza-test-FAKE-3333";

constexpr const char* kPlatformLines =
    "VELMAR_LOCAL_ONLY=true\n"
    "LINK_DEV_MODE=true\n"
    "VELMAR_PORT_VELMAR=18080\n"
    "VELMAR_PORT_LINK=13100\n"
    "VELMAR_PORT_WEBHOOK_TUNNEL=19090\n"
    "VELMAR_PORT_PLAYGROUND=15200\n"
    "VELMARD_URL=http://localhost:18080\n"
    "EXTERNAL_DAEMON_URL=http://localhost:18080\n"
    "EXTERNAL_TUNNEL_URL=http://localhost:19090\n"
    "LINK_SERVICE_URL=http://localhost:13100\n";

constexpr const char* kOpenAiYml =
    "models:\n"
    "  labels: openai:gpt-5.4-nano\n"
    "  classifier: openai:gpt-5.4-mini\n"
    "  planner: openai:gpt-5.5\n"
    "  conversational: openai:gpt-5.5\n";

constexpr const char* kDefaultsYml =
    "version: \"1.0\"\n"
    "workspace:\n"
    "  name: ketra-platform\n";

ProviderKeys only_openai(std::string key = kOpenAi) {
  return {.openai = std::move(key)};
}
ProviderKeys only_anthropic() {
  return {.anthropic = kAnthropic};
}

class env_file : public ::testing::Test {
 protected:
  ScratchDir home;
  paths::Env source = fake_env({{"HOME", home.path().string()}});
  fs::path dir = home.path() / ".velmar" / "local";
  fs::path env = dir / ".env";
  fs::path yml = dir / "velmar.yml";

  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) { return fsx::read_file(path).value_or("<missing>"); }
  unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  Result<std::string> write(const ProviderKeys& keys, std::int64_t now = 1700000000) {
    return write_env_file(keys, {.env = source, .now_secs = now});
  }
};

TEST_F(env_file, first_write_with_only_openai_key_creates_both_files) {
  auto r = write(only_openai());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, env.string());
  EXPECT_EQ(read(env), std::string("OPENAI_API_KEY=") + kOpenAi + "\n" + kPlatformLines);
  EXPECT_EQ(read(yml), std::string(kOpenAiYml) + kDefaultsYml);
  EXPECT_EQ(mode(env), 0600u);
  EXPECT_EQ(env_file_location({.env = source}).value(), env.string());
}

// Each row: the old .env, the keys of the call, the .env afterwards.
TEST_F(env_file, existing_lines_are_edited_in_place) {
  struct Case {
    const char* name;
    std::string old_text;
    ProviderKeys keys;
    std::string expected;
  };
  const std::string platform_tail =
      "VELMAR_PORT_VELMAR=18080\nVELMAR_PORT_LINK=13100\nVELMAR_PORT_WEBHOOK_TUNNEL=19090\n"
      "VELMAR_PORT_PLAYGROUND=15200\nVELMARD_URL=http://localhost:18080\n"
      "EXTERNAL_DAEMON_URL=http://localhost:18080\nEXTERNAL_TUNNEL_URL=http://localhost:19090\n"
      "LINK_SERVICE_URL=http://localhost:13100\n";
  const Case cases[] = {
      {"comment, blank line and a changed port keep their positions",
       "# my settings\n\nVELMAR_PORT_PLAYGROUND=9999\nMY_OWN=1\n", only_openai("k1"),
       "# my settings\n\nVELMAR_PORT_PLAYGROUND=15200\nMY_OWN=1\nOPENAI_API_KEY=k1\n"
       "VELMAR_LOCAL_ONLY=true\nLINK_DEV_MODE=true\nVELMAR_PORT_VELMAR=18080\n"
       "VELMAR_PORT_LINK=13100\nVELMAR_PORT_WEBHOOK_TUNNEL=19090\n"
       "VELMARD_URL=http://localhost:18080\nEXTERNAL_DAEMON_URL=http://localhost:18080\n"
       "EXTERNAL_TUNNEL_URL=http://localhost:19090\nLINK_SERVICE_URL=http://localhost:13100\n"},
      {"another provider's key stays, the new one is appended",
       "ANTHROPIC_API_KEY=old\n",
       {.groq = "g1"},
       "ANTHROPIC_API_KEY=old\nGROQ_API_KEY=g1\n" + std::string(kPlatformLines)},
      {"a duplicated variable: only the last line is replaced",
       "LINK_DEV_MODE=first\nLINK_DEV_MODE=second\n",
       {},
       "LINK_DEV_MODE=first\nLINK_DEV_MODE=true\nVELMAR_LOCAL_ONLY=true\n" + platform_tail},
      {"spaces around key and value: key trimmed, value byte for byte",
       "  GEMINI_API_KEY \t=  'quoted value' \n",
       {.openai = "k2"},
       "GEMINI_API_KEY=  'quoted value' \nOPENAI_API_KEY=k2\n" + std::string(kPlatformLines)},
      {"a provider key is replaced where it stands, unquoted and untrimmed",
       "X=1\nOPENAI_API_KEY=old\nY=2\n", only_openai(" new key "),
       "X=1\nOPENAI_API_KEY= new key \nY=2\n" + std::string(kPlatformLines)},
      {"CR LF line endings come back as LF; a lone CR is text",
       "A=1\r\n# c\r\n\r\nB=x\ry\r\n",
       {},
       "A=1\n# c\n\nB=x\ry\n" + std::string(kPlatformLines)},
      {"lines that are not entries are kept verbatim",
       "=no key\n  # KEY=commented\nno equals sign\n \t \nexport E=1",
       {},
       "=no key\n  # KEY=commented\nno equals sign\n \t \nexport E=1\n" +
           std::string(kPlatformLines)},
      {"values keep their = signs and the first = splits",
       "U=a=b==\n",
       {},
       "U=a=b==\n" + std::string(kPlatformLines)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(env, c.old_text);
    fs::remove(yml);
    auto r = write(c.keys);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(env), c.expected);
  }
}

TEST_F(env_file, the_file_is_private_from_creation_on) {
  // Even with a permissive umask the new file is 0600, and an existing readable one is
  // restricted.
  mode_t old_mask = ::umask(0);
  auto r = write(only_openai());
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode(env), 0600u);

  put(env, "MINE=1\n");
  fs::permissions(env, fs::perms(0644));
  ASSERT_TRUE(write({}));
  EXPECT_EQ(mode(env), 0600u);
  EXPECT_TRUE(read(env).starts_with("MINE=1\nVELMAR_LOCAL_ONLY=true\n"));
}

TEST_F(env_file, unreadable_env_file_fails_before_anything_is_written) {
  const std::string not_utf8 = "MINE=caf\xe9\nOTHER=1\n";
  put(env, not_utf8);
  put(yml, "custom: 1\n");
  auto r = write(only_openai());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read .env: stream did not contain valid UTF-8");
  EXPECT_EQ(read(env), not_utf8);
  EXPECT_EQ(read(yml), "custom: 1\n");

  fs::remove(env);
  fs::create_directories(env);  // a directory where the file should be
  r = write(only_openai());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read .env: " + fsx::error_text(EISDIR));
  EXPECT_EQ(env_file_has_provider_key({.env = source}).error(),
            "read .env: " + fsx::error_text(EISDIR));
  EXPECT_EQ(playground_url({.env = source}).value(), "http://localhost:15200");
}

TEST_F(env_file, key_with_a_line_break_is_refused_without_showing_it) {
  for (const char* key : {"sk-FAKE\nVELMAR_PORT_PLAYGROUND=1", "sk-FAKE\r"}) {
    auto r = write({.gemini = key});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid value for GEMINI_API_KEY: contains a line break");
    EXPECT_FALSE(fs::exists(env));
  }
}

TEST_F(env_file, blank_or_missing_keys_leave_velmar_yml_alone) {
  put(yml, "models: {labels: x}\n");
  for (const ProviderKeys& keys : {ProviderKeys{}, ProviderKeys{.openai = " \t\xC2\xA0"}}) {
    ASSERT_TRUE(write(keys));
    EXPECT_EQ(read(yml), "models: {labels: x}\n");
  }
  EXPECT_NE(read(env).find("\nOPENAI_API_KEY= \t\xC2\xA0\n"), std::string::npos);
  EXPECT_FALSE(env_file_has_provider_key({.env = source}).value());
}

TEST_F(env_file, first_non_blank_provider_in_table_order_picks_the_models) {
  struct Case {
    ProviderKeys keys;
    const char* labels;
  };
  const Case cases[] = {
      {{.openai = "o", .gemini = "g", .groq = "q"}, "openai:gpt-5.4-nano"},
      {{.anthropic = "  ", .gemini = kGemini, .groq = kGroq}, "google:gemini-3-flash"},
      {{.groq = kGroq}, "groq:openai/gpt-oss-20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels);
    fs::remove(yml);
    ASSERT_TRUE(write(c.keys));
    EXPECT_NE(read(yml).find(std::string("  labels: ") + c.labels + "\n"), std::string::npos)
        << read(yml);
  }
  EXPECT_EQ(read(yml),
            "models:\n"
            "  labels: groq:openai/gpt-oss-20b\n"
            "  classifier: groq:openai/gpt-oss-20b\n"
            "  planner: groq:openai/gpt-oss-120b\n"
            "  conversational: groq:openai/gpt-oss-120b\n" +
                std::string(kDefaultsYml));
}

// Each row: velmar.yml before, the keys, velmar.yml after (nullopt: deleted).
TEST_F(env_file, velmar_yml_update) {
  struct Case {
    const char* name;
    std::string before;
    ProviderKeys keys;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"anthropic deletes a file holding only the defaults and models",
       "models:\n  labels: openai:gpt-5.4-nano\nversion: '1.0'\nworkspace:\n  name: "
       "ketra-platform\n",
       only_anthropic(), std::nullopt},
      {"key order of the defaults does not matter",
       "workspace: {name: \"ketra-platform\"}\nversion: \"1.0\"\n", only_anthropic(), std::nullopt},
      {"anthropic keeps a user key; the last key takes the place of models",
       "a: 1\nmodels: {labels: x}\nversion: '1.0'\nworkspace: {name: ketra-platform}\nuser: kept\n",
       only_anthropic(),
       "a: 1\nuser: kept\nversion: \"1.0\"\nworkspace:\n  name: ketra-platform\n"},
      {"a version that is a number is not the default document",
       "version: 1.0\nworkspace: {name: ketra-platform}\n", only_anthropic(),
       "version: 1.0\nworkspace:\n  name: ketra-platform\n"},
      {"models replaced in place, other values and explicit strings kept, flow style dropped",
       "first: [1, \"2\", {x: y}]\nmodels: {labels: old, extra: gone}\nversion: '2.0'\n"
       "workspace: {name: mine, id: 7}\nflag: true\nnothing:\nempty: {}\ntext: !!str 10\n",
       only_openai(),
       "first:\n  - 1\n  - \"2\"\n  - x: y\n" + std::string(kOpenAiYml) +
           "version: \"2.0\"\nworkspace:\n  name: mine\n  id: 7\nflag: true\nnothing: ~\n"
           "empty: {}\ntext: !!str 10\n"},
      {"anchors and aliases survive, also when their anchor is removed with models",
       "models: &m {labels: a}\nshared: *m\nbase: &b {k: v}\nuse: *b\n", only_anthropic(),
       "use: &1\n  k: v\nshared:\n  labels: a\nbase: *1\n" + std::string(kDefaultsYml)},
      {"multi-line and unicode text is kept",
       "note: |\n  line one\n  line two\nname: \"Zoë: 日本\"\n",
       {.gemini = kGemini},
       "note: \"line one\\nline two\\n\"\nname: \"Zoë: 日本\"\nmodels:\n"
       "  labels: google:gemini-3-flash\n  classifier: google:gemini-3-flash\n"
       "  planner: google:gemini-3.1-pro-preview\n  conversational: "
       "google:gemini-3.1-pro-preview\n" +
           std::string(kDefaultsYml)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(yml, c.before);
    CaptureStderr();
    auto r = write(c.keys);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(r) << r.error();
    if (c.after)
      EXPECT_EQ(read(yml), *c.after);
    else
      EXPECT_FALSE(fs::exists(yml)) << read(yml);
  }
}

TEST_F(env_file, written_velmar_yml_reads_back_unchanged) {
  put(yml, "custom: {deep: [a, {b: c}]}\n");
  ASSERT_TRUE(write(only_openai()));
  const std::string once = read(yml);
  ASSERT_TRUE(write(only_openai()));
  EXPECT_EQ(read(yml), once);
  EXPECT_TRUE(once.starts_with("custom:\n  deep:\n    - a\n    - b: c\nmodels:\n")) << once;
}

TEST_F(env_file, malformed_velmar_yml_is_backed_up) {
  struct Case {
    const char* name;
    std::string before;
    ProviderKeys keys;
    std::optional<std::string> after;
    int taken = 0;  // backups already there from this second on
  };
  const Case cases[] = {
      {"a scalar", "just text\n", only_openai(), std::string(kOpenAiYml) + kDefaultsYml},
      {"earlier backups of the same second are kept", "just text\n", only_openai(),
       std::string(kOpenAiYml) + kDefaultsYml, 2},
      {"empty, with anthropic nothing is written", "", only_anthropic(), std::nullopt},
      {"a list", "- a\n- b\n", only_anthropic(), std::nullopt},
      {"does not parse", "a: [1, 2\nb: }\n", only_openai(), std::string(kOpenAiYml) + kDefaultsYml},
      {"two documents", "a: 1\n---\nb: 2\n", only_anthropic(), std::nullopt},
      {"a top-level key given twice", "models: {}\nmodels: {labels: x}\n", only_anthropic(),
       std::nullopt},
  };
  std::int64_t now = 1700000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(yml, c.before);
    now += 10;
    auto backup_at = [&](int n) { return dir / ("velmar.yml.bak." + std::to_string(now + n)); };
    for (int n = 0; n < c.taken; ++n) put(backup_at(n), "earlier " + std::to_string(n));
    const fs::path backup = backup_at(c.taken);
    CaptureStderr();
    auto r = write(c.keys, now);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(err, "[installer] velmar.yml at " + yml.string() + " was malformed; backed up to " +
                       backup.string() + "\n");
    EXPECT_EQ(read(backup), c.before);
    for (int n = 0; n < c.taken; ++n) EXPECT_EQ(read(backup_at(n)), "earlier " + std::to_string(n));
    if (c.after)
      EXPECT_EQ(read(yml), *c.after);
    else
      EXPECT_FALSE(fs::exists(yml));
  }
}

TEST_F(env_file, velmar_yml_failures_come_after_the_env_file_is_written) {
  // A backup that cannot be made stops the update instead of overwriting the only copy: here
  // every name it may take is already in use.
  put(yml, "[broken\n");
  put(dir / "velmar.yml.bak.5" / "occupied", "x");
  for (int n = 6; n < 5 + 1000; ++n) put(dir / ("velmar.yml.bak." + std::to_string(n)), "x");
  CaptureStderr();
  auto r = write(only_openai(), 5);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "Failed to back up malformed velmar.yml at " + yml.string() + ": " +
                               fsx::error_text(EEXIST))
      << r.error();
  EXPECT_EQ(read(yml), "[broken\n");
  EXPECT_TRUE(read(env).starts_with("OPENAI_API_KEY="));

  fs::remove(yml);
  fs::create_directories(yml);
  r = write(only_openai());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read velmar.yml at " + yml.string() + ": " + fsx::error_text(EISDIR));

  fs::remove(yml);
  put(yml, "a: \xff\n");
  r = write(only_openai());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "read velmar.yml at " + yml.string() + ": stream did not contain valid UTF-8");
  for (const char* key : {kOpenAi, kAnthropic}) EXPECT_EQ(r.error().find(key), std::string::npos);
}

TEST_F(env_file, provider_key_detection) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"empty file", "", false},
      {"gemini key of spaces only", "GEMINI_API_KEY=   \t\n", false},
      {"commented out", "#OPENAI_API_KEY=sk-FAKE\n", false},
      {"commented out after spaces", "  # GROQ_API_KEY=sk-FAKE\n", false},
      {"another variable", "OPENAI_API_KEYS=sk-FAKE\nVELMAR_LOCAL_ONLY=true\n", false},
      {"a real key", "OPENAI_API_KEY=sk-FAKE\n", true},
      {"spaces around the key name", " GROQ_API_KEY = x\r\n", true},
      {"two quotes count as content", "ANTHROPIC_API_KEY=\"\"\n", true},
      {"a blank first entry and a filled second one", "GEMINI_API_KEY=\nGEMINI_API_KEY=k\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(env);
    if (c.text) put(env, *c.text);
    auto r = env_file_has_provider_key({.env = source});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  put(env, "OPENAI_API_KEY=\xff\n");
  EXPECT_EQ(env_file_has_provider_key({.env = source}).error(),
            "read .env: stream did not contain valid UTF-8");
}

TEST_F(env_file, playground_port_from_the_first_entry) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    const char* url;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "http://localhost:15200"},
      {"set to 16000", "VELMAR_PORT_PLAYGROUND=16000\n", "http://localhost:16000"},
      {"blank value", "VELMAR_PORT_PLAYGROUND=  \n", "http://localhost:15200"},
      {"trimmed", "VELMAR_PORT_PLAYGROUND = 16001 \r\n", "http://localhost:16001"},
      {"the first of two entries decides",
       "VELMAR_PORT_PLAYGROUND=16002\nVELMAR_PORT_PLAYGROUND=16003\n", "http://localhost:16002"},
      {"a blank first entry is not skipped",
       "VELMAR_PORT_PLAYGROUND=\nVELMAR_PORT_PLAYGROUND=16004\n", "http://localhost:15200"},
      {"the lowest and the highest port", "VELMAR_PORT_PLAYGROUND=1\n", "http://localhost:1"},
      {"65535", "VELMAR_PORT_PLAYGROUND=65535\n", "http://localhost:65535"},
      {"leading zeros name the same port", "VELMAR_PORT_PLAYGROUND=08080\n",
       "http://localhost:8080"},
      {"not UTF-8 reads as no file", "VELMAR_PORT_PLAYGROUND=16005\xff\n",
       "http://localhost:15200"},
      {"in double quotes", "VELMAR_PORT_PLAYGROUND=\"16006\"\n", "http://localhost:16006"},
      {"in single quotes", "VELMAR_PORT_PLAYGROUND= '16007' \n", "http://localhost:16007"},
      {"quotes that do not match", "VELMAR_PORT_PLAYGROUND=\"16008'\n", "http://localhost:15200"},
      {"one quote only", "VELMAR_PORT_PLAYGROUND=\"16009\n", "http://localhost:15200"},
      {"two pairs of quotes", "VELMAR_PORT_PLAYGROUND=\"\"16010\"\"\n", "http://localhost:15200"},
      {"empty quotes", "VELMAR_PORT_PLAYGROUND=\"\"\n", "http://localhost:15200"},
      {"a quoted non-port", "VELMAR_PORT_PLAYGROUND=\"70000\"\n", "http://localhost:15200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(env);
    if (c.text) put(env, *c.text);
    EXPECT_EQ(playground_url({.env = source}).value(), c.url);
  }
}

// Only a port number makes it into the URL: anything else could name another host
// ("localhost:@evil.example") or another path, so it gives the default address.
TEST_F(env_file, playground_port_that_is_not_a_port_number_gives_the_default) {
  using namespace std::string_literals;
  for (const std::string& value :
       {"@evil.example"s, "dev"s, "0"s, "00"s, "65536"s, "99999999999999999999"s, "-1"s, "+80"s,
        "80/evil"s, "80@evil.example"s, "80#x"s, "80?x"s, "8O80"s, "1e3"s, "0x50"s, "80 80"s,
        "\xEF\xBC\x98\xEF\xBC\x90"s /* full-width digits */, "80\0"s}) {
    SCOPED_TRACE(value);
    put(env, "VELMAR_PORT_PLAYGROUND=" + value + "\n");
    EXPECT_EQ(playground_url({.env = source}).value(), "http://localhost:15200");
  }
}

// velmar.yml is replaced whole, but keeps the permissions the user gave it; a new one gets
// the usual ones for a new file (0666 less the umask).
TEST_F(env_file, velmar_yml_keeps_its_permissions) {
  put(yml, "mine: 1\n");
  fs::permissions(yml, fs::perms(0600));
  ASSERT_TRUE(write(only_openai()));
  EXPECT_EQ(mode(yml), 0600u);
  for (auto [mask, expected] : {std::pair{022u, 0644u}, std::pair{077u, 0600u}}) {
    fs::remove(yml);
    mode_t old_mask = ::umask(mask);
    auto r = write(only_openai());
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mode(yml), expected);
  }
}

// A disk that fills up, or a crash, in the middle of a write must leave the old file whole:
// the child writes under a file-size limit smaller than the new text.
TEST_F(env_file, a_write_that_fails_midway_leaves_the_old_files_whole) {
  std::string long_comment = "# " + std::string(200, 'c') + "\n";
  std::string big_env = "MINE=1\n";
  while (big_env.size() < 48 * 1024) big_env += long_comment;
  const std::string big_yml = "mine: " + std::string(48 * 1024, 'y') + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> env_before, yml_before;
    std::string error;
  };
  const Case cases[] = {
      {".env", big_env, std::nullopt, "Failed to write .env file: " + fsx::error_text(EFBIG)},
      {"velmar.yml", std::nullopt, big_yml,
       "Failed to write velmar.yml at " + yml.string() + ": " + fsx::error_text(EFBIG)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.env_before) {
      put(env, *c.env_before);
      fs::permissions(env, fs::perms(0600));
    }
    if (c.yml_before) put(yml, *c.yml_before);
    auto answer = testing::run_in_child(
        [&] {
          auto r = write(only_openai());
          return r ? "ok" : r.error();
        },
        {.file_size = 32 * 1024});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.error);
    // Compared without printing: the texts are long.
    if (c.env_before) {
      EXPECT_TRUE(read(env) == *c.env_before) << ".env changed, now " << read(env).size() << " B";
      EXPECT_EQ(mode(env), 0600u);
    } else {
      EXPECT_TRUE(read(env).starts_with(std::string("OPENAI_API_KEY=") + kOpenAi + "\n"));
    }
    if (c.yml_before) {
      EXPECT_TRUE(read(yml) == *c.yml_before)
          << "velmar.yml changed, now " << read(yml).size() << " B";
    }
    // No half-written temporary file is left beside them.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    std::set<std::string> expected{".env"};
    if (c.yml_before) expected.insert("velmar.yml");
    EXPECT_EQ(names, expected);
  }
}

// Each command runs in a child with a time limit, so a call that blocks on a FIFO or reads a
// device forever fails the row instead of hanging the test.
std::string bounded(const std::function<std::string()>& body) {
  auto answer = testing::run_in_child(body, {.time = std::chrono::seconds(10)});
  return answer.value_or("<no answer in time>");
}

// What may be at .env or velmar.yml besides a regular file and a link the user keeps there.
constexpr std::array kNotTheUsersLink = {
    Planted::dangling_link, Planted::fifo,         Planted::device,
    Planted::link_to_fifo,  Planted::foreign_link, Planted::link_to_foreign_file,
    Planted::hard_link,
};

TEST_F(env_file, entries_at_env_but_a_file_or_the_users_link_are_never_followed_or_read) {
  const fs::path outside = home.path() / "outside.txt";
  const std::string outside_text = "VELMAR_PORT_PLAYGROUND=16000\nOPENAI_API_KEY=outside\n";
  for (Planted what : kNotTheUsersLink) {
    SCOPED_TRACE(testing::planted_name(what));
    fs::remove(yml);
    auto planted = testing::plant(what, env, outside, outside_text);
    if (!planted) continue;
    const std::string written = bounded([&] {
      auto r = write(only_openai());
      return r ? "ok:" + *r : "err:" + r.error();
    });
    const std::string has_key = bounded([&] {
      auto r = env_file_has_provider_key({.env = source});
      return r ? (*r ? "ok:true" : "ok:false") : "err:" + r.error();
    });
    const std::string url =
        bounded([&] { return playground_url({.env = source}).value_or("err"); });
    EXPECT_EQ(written.find(kOpenAi), std::string::npos);
    EXPECT_EQ(read(outside), outside_text);
    EXPECT_FALSE(fs::exists(testing::missing_target(outside)));

    if (what == Planted::hard_link) {
      // A regular file: read, then replaced by a new file; the other name keeps its text.
      EXPECT_EQ(written, "ok:" + env.string());
      EXPECT_TRUE(read(env).starts_with(
          "VELMAR_PORT_PLAYGROUND=15200\nOPENAI_API_KEY=" + std::string(kOpenAi) + "\n"));
      EXPECT_EQ(mode(env), 0600u);
      continue;
    }
    // Refused as the read error of each command; the key goes nowhere.
    EXPECT_TRUE(written.starts_with("err:read .env: ")) << written;
    EXPECT_TRUE(has_key.starts_with("err:read .env: ")) << has_key;
    EXPECT_EQ(url, "http://localhost:15200");
    EXPECT_FALSE(fs::exists(yml));
  }
}

TEST_F(env_file, entries_at_velmar_yml_but_a_file_or_the_users_link_are_never_followed_or_read) {
  const fs::path outside = home.path() / "outside.yml";
  const std::string outside_text = "outside: 1\n";
  for (Planted what : kNotTheUsersLink) {
    SCOPED_TRACE(testing::planted_name(what));
    fs::remove(env);
    auto planted = testing::plant(what, yml, outside, outside_text);
    if (!planted) continue;
    const std::string written = bounded([&] {
      auto r = write(only_openai());
      return r ? "ok:" + *r : "err:" + r.error();
    });
    EXPECT_TRUE(read(env).starts_with("OPENAI_API_KEY="));  // written before velmar.yml
    EXPECT_EQ(read(outside), outside_text);
    EXPECT_FALSE(fs::exists(testing::missing_target(outside)));
    if (what == Planted::hard_link) {
      EXPECT_EQ(written, "ok:" + env.string());
      EXPECT_EQ(read(yml), "outside: 1\n" + std::string(kOpenAiYml) + kDefaultsYml);
      continue;
    }
    EXPECT_TRUE(written.starts_with("err:read velmar.yml at " + yml.string() + ": ")) << written;
  }
}

// Dotfiles managers keep the user's files elsewhere and link them in. Such a link (the
// user's own, to a regular file of theirs) is read; the file it leads to is replaced in its
// own folder, .env with mode 0600; and the link stays, on the key screen's both buttons.
TEST_F(env_file, a_link_the_user_keeps_is_read_and_written_through) {
  const fs::path dotfiles = home.path() / "dotfiles";
  const fs::path env_file = dotfiles / "env", yml_file = dotfiles / "velmar.yml";
  struct Case {
    const char* name;
    fs::path env_link, yml_link;
  };
  const Case cases[] = {
      {"absolute links", env_file, yml_file},
      {"relative links", "../../dotfiles/env", "../../dotfiles/velmar.yml"},
  };
  auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(dotfiles);
    put(env_file, "# mine\nOPENAI_API_KEY=sk-old\nVELMAR_PORT_PLAYGROUND=16000\n");
    fs::permissions(env_file, fs::perms(0644));
    put(yml_file, "mine: 1\n");
    fs::permissions(yml_file, fs::perms(0640));
    fs::create_directories(dir);
    fs::create_symlink(c.env_link, env);
    fs::create_symlink(c.yml_link, yml);

    auto has_key = env_file_has_provider_key({.env = source});
    EXPECT_TRUE(has_key && *has_key) << (has_key ? "false" : has_key.error());
    EXPECT_EQ(playground_url({.env = source}).value_or("<error>"), "http://localhost:16000");

    // "Continue" with a key.
    auto r = write(only_openai());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, env.string());
    EXPECT_EQ(fs::read_symlink(env), c.env_link);
    EXPECT_EQ(fs::read_symlink(yml), c.yml_link);
    EXPECT_TRUE(
        read(env_file).starts_with("# mine\nOPENAI_API_KEY=" + std::string(kOpenAi) +
                                   "\nVELMAR_PORT_PLAYGROUND=15200\nVELMAR_LOCAL_ONLY=true\n"))
        << read(env_file).size() << " B";
    EXPECT_EQ(mode(env_file), 0600u);
    EXPECT_EQ(read(yml_file), "mine: 1\n" + std::string(kOpenAiYml) + kDefaultsYml);
    EXPECT_EQ(mode(yml_file), 0640u);

    // "Skip for now": no key, the stored one stays.
    r = write({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::read_symlink(env), c.env_link);
    EXPECT_NE(read(env_file).find(kOpenAi), std::string::npos);
    has_key = env_file_has_provider_key({.env = source});
    EXPECT_TRUE(has_key && *has_key) << (has_key ? "false" : has_key.error());

    // Nothing but the defaults left: written through the link, which stays, rather than the
    // link removed (the user's file would keep the old models) or the file (the link would
    // dangle).
    put(yml_file, std::string(kOpenAiYml) + kDefaultsYml);
    r = write(only_anthropic());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::read_symlink(yml), c.yml_link);
    EXPECT_EQ(read(yml_file), "workspace:\n  name: ketra-platform\nversion: \"1.0\"\n");

    // A malformed file behind the link is copied to a backup of its own, beside the link and
    // after an earlier backup of the same second.
    put(yml_file, "just text\n");
    put(dir / "velmar.yml.bak.77", "earlier");
    CaptureStderr();
    r = write(only_openai(), 77);
    const std::string notice = GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(notice, "[installer] velmar.yml at " + yml.string() +
                          " was malformed; backed up to " + (dir / "velmar.yml.bak.78").string() +
                          "\n");
    EXPECT_EQ(read(dir / "velmar.yml.bak.77"), "earlier");
    EXPECT_EQ(read(dir / "velmar.yml.bak.78"), "just text\n");
    EXPECT_EQ(mode(dir / "velmar.yml.bak.78"), 0640u);
    EXPECT_EQ(fs::read_symlink(yml), c.yml_link);
    EXPECT_EQ(read(yml_file), std::string(kOpenAiYml) + kDefaultsYml);

    // No temporary file is left in either folder.
    EXPECT_EQ(names_in(dotfiles), (std::set<std::string>{"env", "velmar.yml"}));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{".env", "velmar.yml", "velmar.yml.bak.77",
                                                    "velmar.yml.bak.78"}));
  }
}

// Files are read up to 1 MiB; a larger one is that command's read error, and the writer never
// leaves a file it could not read back.
// A run killed between writing a user file's temporary sibling and renaming it leaves the
// sibling behind; the next run of any road asks for the key first and removes it then, while
// it holds the installer lock (without the lock another installer may be writing).
TEST_F(env_file, a_killed_writes_temporary_files_go_at_the_next_run) {
  const fs::path dotfiles = home.path() / "dotfiles";
  put(dotfiles / "env", "OPENAI_API_KEY=sk-x\n");
  fs::create_directories(dir);
  fs::create_symlink(dotfiles / "env", env);
  put(home.path() / "victim", "keep\n");
  const std::vector<fs::path> stale = {
      dir / "..env.tmp-0123456789abcdef",
      dir / ".velmar.yml.tmp-fedcba9876543210",
      dir / "..manifest-timestamp.tmp-00000000ffffffff",
      dir / "..env.tmp-1111111111111111",      // a link: it goes, what it leads to stays
      dotfiles / ".env.tmp-2222222222222222",  // beside the file the user's link leads to
  };
  const std::vector<fs::path> kept = {
      dir / "..env.tmp-3333333333333333",  // a folder
      dir / "..env.tmp-0123",
      dir / "..env.tmp-0123456789ABCDEF",
      dir / ".notes.tmp-0123456789abcdef",
      dir / ".installed",
      dotfiles / "..env.tmp-4444444444444444",  // not a name replace_file gives "env"
  };
  for (const auto& p : stale)
    if (p.filename() == "..env.tmp-1111111111111111")
      fs::create_symlink(home.path() / "victim", p);
    else
      put(p, "half\n");
  fs::create_directories(kept[0]);
  for (std::size_t i = 1; i < kept.size(); ++i) put(kept[i], "mine\n");

  install_lock::release_claim();
  ASSERT_EQ(env_file_has_provider_key({.env = source}), Result<bool>{true});
  for (const auto& p : stale) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;

  ASSERT_TRUE(install_lock::claim(source));
  ASSERT_TRUE(install_lock::claimed());
  EXPECT_EQ(env_file_has_provider_key({.env = source}), Result<bool>{true});
  install_lock::release_claim();
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(read(home.path() / "victim"), "keep\n");
  EXPECT_EQ(read(env), "OPENAI_API_KEY=sk-x\n");
}

TEST_F(env_file, oversized_files_are_refused) {
  constexpr std::size_t kBound = 1024 * 1024;
  const std::string too_large = fsx::error_text(EFBIG);
  put(env, "MINE=1\n");
  fs::resize_file(env, kBound + 1);  // sparse: NUL bytes after the line
  EXPECT_EQ(write(only_openai()).error(), "read .env: " + too_large);
  EXPECT_EQ(env_file_has_provider_key({.env = source}).error(), "read .env: " + too_large);
  EXPECT_EQ(playground_url({.env = source}).value(), "http://localhost:15200");
  EXPECT_EQ(fs::file_size(env), kBound + 1);

  // Within the bound, but the platform variables would push it over: nothing is written.
  const std::string near = "# " + std::string(kBound - 10, 'c') + "\n";
  put(env, near);
  EXPECT_EQ(write(only_openai()).error(), "Failed to write .env file: " + too_large);
  EXPECT_EQ(read(env), near);

  fs::remove(env);
  put(yml, "mine: 1\n");
  fs::resize_file(yml, kBound + 1);
  EXPECT_EQ(write(only_openai()).error(), "read velmar.yml at " + yml.string() + ": " + too_large);
  EXPECT_EQ(fs::file_size(yml), kBound + 1);
}

TEST_F(env_file, deeply_nested_velmar_yml_is_malformed_not_a_crash) {
  for (const std::string& deep :
       {"a: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
        std::string("a:\n") + [] {
          std::string s;
          for (int i = 0; i < 100000; ++i) s += "- ";
          return s + "x\n";
        }()}) {
    put(yml, deep);
    CaptureStderr();
    auto r = write(only_openai(), 42);
    EXPECT_NE(GetCapturedStderr().find("was malformed"), std::string::npos);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(yml), std::string(kOpenAiYml) + kDefaultsYml);
    EXPECT_TRUE(read(dir / "velmar.yml.bak.42") == deep);
    fs::remove(dir / "velmar.yml.bak.42");  // the next row's backup takes the same name
  }
}

yaml_doc::Doc parsed(const std::string& text) {
  auto d = yaml_doc::parse_mapping(text);
  EXPECT_TRUE(d) << "does not parse:\n" << text;
  return d ? *d : yaml_doc::Doc{};
}

// After a write, velmar.yml reads back as the same tree apart from the three managed keys,
// and holds nothing a strict YAML reader refuses. Each row is one document.
TEST_F(env_file, velmar_yml_values_round_trip) {
  const std::string long_key(1500, 'k');
  const std::string rows[] = {
      // Escapes that yaml-cpp decodes to a lone byte, and characters it writes raw.
      "nel: \"a\\Nb\"\nnbsp: \"\\_lead and trail\\_\"\nboth: \"\\N\\_\\N\"\n",
      "del: \"a\\x7Fb\"\ndel_plain: a\x7F"
      "b\n",
      "nel_raw: a\xC2\x85"
      "b\nnel_raw_quoted: \"a\xC2\x85"
      "b\"\n",
      "nbsp_raw: a\xC2\xA0"
      "b\nnbsp_trailing: ab\xC2\xA0\nnbsp_leading: \xC2\xA0"
      "ab\n",
      "controls: \"\\0\\a\\b\\t\\n\\v\\f\\r\\e\\x01\\x1f\"\nc1: \"\\x80\\x84\\x86\\x9f\"\n",
      "bom: \"\\uFEFF\"\nnonchars: \"\\uFFFE\\uFFFF\"\nseparators: \"\\L\\P\"\n",
      "spaces: \"\\u2000\\u3000\\u1680\\u202F\\u205F\"\nastral: \"\\U0001F600 \xF0\x9F\x98\x80\"\n",
      "unicode: Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\nbackslash: 'C:\\path\\'\nquote: '\"'\n",
      // Texts that would mean something else if written plain.
      "a: '- x'\nb: '-'\nc: '? x'\nd: ': x'\ne: 'k: v'\nf: 'a #b'\ng: '#c'\nh: '---'\n"
      "i: '...'\nj: '--- a'\nk: '*alias'\nl: '&anchor'\nm: '!tag'\nn: '%x'\no: '@x'\n"
      "p: '`x'\nq: '|'\nr: '>'\ns: \"'\"\nt: '[x'\nu: '{x'\nv: 'x,y'\nw: ' lead'\nx: 'trail '\n"
      "y: ''\nz: \"a\\tb\"\naa: \"line\\nbreak\"\nab: 'x:'\nac: '\t'\nad: '-\t'\n",
      "n1: '1.0'\nn2: 'true'\nn3: 'null'\nn4: '~'\nn5: 'yes'\nn6: '0x1F'\nn7: '.inf'\n"
      "n8: '1e5'\nn9: 'No'\nn10: '<<'\n",
      // Plain values a reader resolves stay plain.
      "p1: 1.0\np2: yes\np3: true\np4: 0x1F\np5: -.inf\np6: -1\np7: 1e5\np8: 0o17\np9: ~\n"
      "p10: null\np11:\np12: plain text with spaces\np13: a:b\np14: x[1],y{2}\np15: -x\n",
      // Tags, on values and keys.
      "t1: !!str 10\nt2: !foo bar\nt3: !foo \"a: b\"\nt4: !!binary aGVsbG8=\n"
      "t5: !<tag:example.com,2000:x> y\nt6: !m {a: 1}\nt7: !s [1, 2]\n!k key: v\n"
      "t8: !!int '7'\nt9: !!null ''\n",
      // Keys that cannot be plain, or not even simple.
      "'a: b': 1\n'': empty key\n\"\\N\": nel key\n? [a, b]\n: seq key\n? {a: 1}\n: map key\n"
      "~: null key\n? '" +
          long_key + "'\n: long key\n",
      // Anchors, aliases and a node that contains itself.
      "a: &x {k: v}\nb: *x\nc: &s scalar\nd: *s\nlist: [*x, *s]\nself: &r [*r, {me: *r}]\n"
      "&kk anchored key: 1\nkeys: {*s : aliased key}\n",
      // Nesting of every kind.
      "n: [[1, [2, []]], {}, [{}], {a: [{b: [c]}]}, [[[]]], !t [[x]]]\n"
      "m: {a: {b: {c: {}}}}\n",
      "lit: |\n  one\n   two\n\n  three  \nkeep: |+\n  x\n\nfold: >\n  a\n  b\n\n  c\nstrip: |-\n  "
      "z\n",
      "root_managed_alias: &m {labels: mine}\nmodels: *m\nversion: &v '3'\nalso: *v\n",
  };
  for (const auto& before : rows) {
    SCOPED_TRACE(before);
    put(yml, before);
    const auto want = parsed(before);
    CaptureStderr();
    auto r = write(only_openai());
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(r) << r.error();
    const std::string once = read(yml);
    EXPECT_EQ(testing::unprintable_in(once), std::nullopt) << once;
    const auto got = parsed(once);
    EXPECT_EQ(testing::tree_difference(want, got, {"models", "version", "workspace"}), "") << once;
    ASSERT_TRUE(write(only_openai()));
    EXPECT_EQ(read(yml), once);  // a second write changes nothing
  }
}

// A key whose text is a managed key is that key, whatever its tag or quoting: the installer
// never writes a second one, which it would itself call malformed on the next run.
TEST_F(env_file, a_tagged_or_quoted_managed_key_is_that_key) {
  struct Case {
    const char* name;
    std::string before;
    ProviderKeys keys;
    std::string after;
  };
  const Case cases[] = {
      {"tagged models is replaced", "!foo models: x\nother: 1\n", only_openai(),
       std::string(kOpenAiYml) + "other: 1\n" + kDefaultsYml},
      {"quoted models is replaced", "\"models\": x\nother: 1\n", only_openai(),
       std::string(kOpenAiYml) + "other: 1\n" + kDefaultsYml},
      {"tagged models is removed", "other: 1\n!!str models: x\n", only_anthropic(),
       "other: 1\n" + std::string(kDefaultsYml)},
      {"tagged version and workspace are kept as they are",
       "!foo version: '2'\n!bar workspace: mine\nother: 1\n", only_anthropic(),
       "!foo version: \"2\"\n!bar workspace: mine\nother: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(yml, c.before);
    CaptureStderr();
    ASSERT_TRUE(write(c.keys));
    EXPECT_EQ(read(yml), c.after);
    ASSERT_TRUE(write(c.keys));  // not malformed the next time either
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(read(yml), c.after);
  }
}

TEST(env_file_home, no_home_directory_is_an_error_for_every_command) {
  auto none = fake_env({}, std::nullopt);
  const std::string text = "Could not determine home directory";
  EXPECT_EQ(write_env_file(only_openai(), {.env = none, .now_secs = 0}).error(), text);
  EXPECT_EQ(env_file_has_provider_key({.env = none}).error(), text);
  EXPECT_EQ(env_file_location({.env = none}).error(), text);
  EXPECT_EQ(playground_url({.env = none}).error(), text);
}

TEST(env_file_home, directory_that_cannot_be_created_is_reported) {
  ScratchDir home;
  std::ofstream(home.path() / ".velmar") << "a file, not a directory";
  auto r = write_env_file(only_openai(),
                          {.env = fake_env({{"HOME", home.path().string()}}), .now_secs = 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create .velmar/local dir: ")) << r.error();
}

TEST(env_file_line_model, parse_set_and_render) {
  auto lines = EnvLines::parse("# head\nA = 1\nA=2\n\n");
  ASSERT_EQ(lines.items().size(), 4u);
  EXPECT_EQ(lines.first_value("A"), " 1");  // values are verbatim
  EXPECT_TRUE(lines.has("A"));
  EXPECT_FALSE(lines.has("# head"));
  lines.set("A", "3");
  lines.set("B", "4");
  lines.set("B", "5");
  EXPECT_EQ(lines.render(), "# head\nA= 1\nA=3\n\nB=5\n");
  EXPECT_EQ(EnvLines::parse("").render(), "");
  EXPECT_EQ(EnvLines::parse("\n").render(), "\n");
  EXPECT_EQ(trim_space("\xE3\x80\x80 x y\xC2\xA0\t"), "x y");
  EXPECT_EQ(trim_space("\xff "), "\xff");
}

testing::Invoked invoke(const std::string& command, const Json& args) {
  return testing::invoke_installer(command, args, "", /*with_stderr=*/true);
}

TEST(env_file_invoke, commands_through_the_bridge_never_print_the_key) {
  ScratchDir home;
  testing::ScopedEnv scoped("HOME", home.path().string());  // inherited by the child
  const std::string env = (home.path() / ".velmar/local/.env").string();
  fs::create_directories(home.path() / ".velmar/local");
  std::ofstream(home.path() / ".velmar/local/velmar.yml") << "- malformed\n";

  testing::Invoked r = invoke("env_file_has_provider_key", Json::object());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"reply\":1,\"ok\":false}\n");

  r = invoke("write_env_file", {{"anthropicKey", nullptr}, {"openaiKey", kOpenAi}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(kOpenAi), std::string::npos);
  EXPECT_NE(r.out.find("[installer] velmar.yml at "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("{\"reply\":1,\"ok\":\"" + env + "\"}\n")) << r.out;

  r = invoke("write_env_file", {{"groqKey", "gsk_FAKE\nX=1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("gsk_FAKE"), std::string::npos) << r.out;

  EXPECT_EQ(invoke("env_file_has_provider_key", Json::object()).out, "{\"reply\":1,\"ok\":true}\n");
  EXPECT_EQ(invoke("env_file_location", Json::object()).out,
            "{\"reply\":1,\"ok\":\"" + env + "\"}\n");
  EXPECT_EQ(invoke("playground_url", Json::object()).out,
            "{\"reply\":1,\"ok\":\"http://localhost:15200\"}\n");
  EXPECT_EQ(invoke("write_env_file", {{"openaiKey", 7}}).status, 2);
}

}  // namespace
}  // namespace velmar::commands
