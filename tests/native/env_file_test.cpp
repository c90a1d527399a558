#include "commands/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "invoke.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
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
    return write_env_file(keys, source, now);
  }
};

TEST_F(env_file, first_write_with_only_openai_key_creates_both_files) {
  auto r = write(only_openai());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, env.string());
  EXPECT_EQ(read(env), std::string("OPENAI_API_KEY=") + kOpenAi + "\n" + kPlatformLines);
  EXPECT_EQ(read(yml), std::string(kOpenAiYml) + kDefaultsYml);
  EXPECT_EQ(mode(env), 0600u);
  EXPECT_EQ(env_file_location(source).value(), env.string());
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
  EXPECT_EQ(env_file_has_provider_key(source).error(), "read .env: " + fsx::error_text(EISDIR));
  EXPECT_EQ(playground_url(source).value(), "http://localhost:15200");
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
  EXPECT_FALSE(env_file_has_provider_key(source).value());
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
  };
  const Case cases[] = {
      {"a scalar", "just text\n", only_openai(), std::string(kOpenAiYml) + kDefaultsYml},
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
    ++now;
    const fs::path backup = dir / ("velmar.yml.bak." + std::to_string(now));
    CaptureStderr();
    auto r = write(c.keys, now);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(err, "[installer] velmar.yml at " + yml.string() + " was malformed; backed up to " +
                       backup.string() + "\n");
    EXPECT_EQ(read(backup), c.before);
    if (c.after)
      EXPECT_EQ(read(yml), *c.after);
    else
      EXPECT_FALSE(fs::exists(yml));
  }
}

TEST_F(env_file, velmar_yml_failures_come_after_the_env_file_is_written) {
  // A backup that cannot be made stops the update instead of overwriting the only copy.
  put(yml, "[broken\n");
  put(dir / "velmar.yml.bak.5" / "occupied", "x");
  CaptureStderr();
  auto r = write(only_openai(), 5);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("Failed to back up malformed velmar.yml at " + yml.string() + ": "))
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
    auto r = env_file_has_provider_key(source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  put(env, "OPENAI_API_KEY=\xff\n");
  EXPECT_EQ(env_file_has_provider_key(source).error(),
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
      {"need not be a number", "VELMAR_PORT_PLAYGROUND=dev\n", "http://localhost:dev"},
      {"not UTF-8 reads as no file", "VELMAR_PORT_PLAYGROUND=16005\xff\n",
       "http://localhost:15200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(env);
    if (c.text) put(env, *c.text);
    EXPECT_EQ(playground_url(source).value(), c.url);
  }
}

TEST(env_file_home, no_home_directory_is_an_error_for_every_command) {
  auto none = fake_env({}, std::nullopt);
  const std::string text = "Could not determine home directory";
  EXPECT_EQ(write_env_file(only_openai(), none, 0).error(), text);
  EXPECT_EQ(env_file_has_provider_key(none).error(), text);
  EXPECT_EQ(env_file_location(none).error(), text);
  EXPECT_EQ(playground_url(none).error(), text);
}

TEST(env_file_home, directory_that_cannot_be_created_is_reported) {
  ScratchDir home;
  std::ofstream(home.path() / ".velmar") << "a file, not a directory";
  auto r = write_env_file(only_openai(), fake_env({{"HOME", home.path().string()}}), 0);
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
