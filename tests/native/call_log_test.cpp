// The installer's own log: what each call records, that no argument ever reaches it, and
// how the file is kept small and written without following links.
#include "bridge/call_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/command_table.hpp"
#include "bridge_harness.hpp"
#include "loopback.hpp"
#include "planted.hpp"
#include "test_env.hpp"

namespace velmar::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::Recorder;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;

struct Captured {
  std::string command;
  std::optional<std::string> error;  // none: ok
  std::string line;
};

class CaptureLog final : public CallLog {
 public:
  void record(const CallRecord& c) noexcept override {
    std::lock_guard lock(mutex);
    calls.push_back(
        {std::string(c.command), c.error ? std::optional(*c.error) : std::nullopt, format_call(c)});
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::mutex mutex;
  std::vector<Captured> calls;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the calls: without the note a build trusting no release key writes at the
// start of a run (a test of its own below).
std::vector<std::string> call_lines_of(const fs::path& p) {
  std::vector<std::string> out = lines_of(p);
  std::erase_if(out, [](const std::string& line) {
    return line.ends_with(" " + std::string(kUnsignedBuildNote));
  });
  return out;
}

const std::regex kLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [a-z0-9_.]+ \d+ ms (ok|error: .*))");

TEST(call_log, a_record_is_one_line_of_time_command_duration_and_outcome) {
  const auto at = sys_days(2025y / March / 1) + 9h + 15min + 2s + 123ms;
  const std::string broken = "Failed:\nline two\t\\ \x01 \x7f end";
  // A title, a C1 "clear screen" and a byte that is no UTF-8, quoted from a hostile server.
  const std::string hostile =
      "No entry for \x1b]0;pwned\x07 \xC2\x9B"
      "2J \x9b end";
  struct Case {
    CallRecord record;
    std::string expected;
  };
  const Case cases[] = {
      {{at, "download_file", 1532ms, nullptr}, "2025-03-01T09:15:02.123Z download_file 1532 ms ok"},
      {{at + 877ms, "verify_sha256", 999us, &broken},
       "2025-03-01T09:15:03.000Z verify_sha256 0 ms error: "
       "Failed:\\nline two\\t\\\\ \\x01 \\x7f end"},
      {{at, "fetch_manifest", 3ms, &hostile},
       "2025-03-01T09:15:02.123Z fetch_manifest 3 ms error: "
       "No entry for \\x1b]0;pwned\\x07 \\u009b2J \\x9b end"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_call(c.record), c.expected);

  // A long text is cut, never inside a character, and says so.
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "é";
  const std::string line = format_call({at, "boom", 0ms, &text});
  EXPECT_LT(line.size(), 2100u);
  EXPECT_TRUE(line.ends_with("é…")) << line.substr(line.size() - 10);
  EXPECT_TRUE(paths::is_valid_utf8(line));
}

// Every call that names a command is recorded, inline or in the background, refused or
// run, and the record is in place before the reply goes out.
TEST(call_log, the_dispatcher_records_every_call_before_answering_it) {
  auto log = std::make_shared<CaptureLog>();
  struct Checking final : Transport {
    std::shared_ptr<CaptureLog> log;
    std::vector<std::pair<Json, size_t>> replies;  // with the records made by then
    std::mutex mutex;
    void post(std::string message) override {
      std::lock_guard lock(mutex);
      replies.emplace_back(Json::parse(message), log->size());
    }
  };
  auto out = std::make_shared<Checking>();
  out->log = log;
  std::vector<Command> commands = {
      {"echo",
       Runs::inline_,
       {{"text", Arg::string}},
       [](const Args& a) -> Outcome { return Json(a.str("text")); }},
      {"boom", Runs::inline_, {}, [](const Args&) -> Outcome { return fail("it broke"); }},
      {"later",
       Runs::background,
       {},
       [](const Args&) -> Outcome {
         std::this_thread::sleep_for(5ms);
         return Json(nullptr);
       }},
      {"throws",
       Runs::background,
       {},
       [](const Args&) -> Outcome { throw std::runtime_error("bad"); }},
  };
  Dispatcher d(out, std::move(commands), false, log);
  d.call(1, "echo", {{"text", "hello"}});
  d.call(2, "boom", Json::object());
  d.call(3, "later", Json::object());
  d.wait_idle();
  d.call(4, "throws", Json::object());
  d.wait_idle();
  d.call(5, "nope", Json::object());
  d.call(6, "echo", {{"text", 5}});
  d.receive("not json");  // no command named: nothing to record

  struct Expected {
    const char* command;
    std::optional<std::string> error;
  };
  const Expected expected[] = {
      {"echo", std::nullopt},
      {"boom", "it broke"},
      {"later", std::nullopt},
      {"throws", "throws: bad"},
      {"nope", "command nope not found"},
      {"echo", "invalid args `text` for command `echo`: expected a string"},
  };
  ASSERT_EQ(log->calls.size(), std::size(expected));
  ASSERT_EQ(out->replies.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log->calls[i].command, expected[i].command);
    EXPECT_EQ(log->calls[i].error, expected[i].error);
    EXPECT_TRUE(std::regex_match(log->calls[i].line, kLine)) << log->calls[i].line;
    EXPECT_EQ(out->replies[i].first["reply"], i + 1);
    EXPECT_EQ(out->replies[i].second, i + 1) << "replied before its record was made";
  }
  // The background call's time is its own.
  EXPECT_NE(log->calls[2].line.find(" later "), std::string::npos);
}

// A key given to write_env_file reaches the .env file and nothing else: not the log of a
// call that succeeds, fails in the command, or is refused by the dispatcher.
TEST(call_log, a_key_given_to_write_env_file_never_reaches_the_log) {
  ScratchDir home;
  ScopedEnv env("HOME", home.path().string());
  const std::string key = "sk-ant-api03-SECRETSECRET-7f3a9c";
  auto log = installer_call_log();
  ASSERT_TRUE(log);
  auto out = std::make_shared<Recorder>();
  Dispatcher d(out, command_table(), false, log);
  const fs::path product = home / ".velmar/local";
  const fs::path file = paths::installer_log(product);

  auto reply = testing::call(d, *out, "write_env_file", {{"anthropicKey", key}});
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_NE(slurp(product / ".env").find(key), std::string::npos);
  reply = testing::call(d, *out, "write_env_file", {{"anthropicKey", key + "\nEXTRA=1"}});
  ASSERT_TRUE(reply.contains("err")) << reply;
  reply = testing::call(d, *out, "write_env_file", {{"openaiKey", key}, {"groqKey", 42}});
  ASSERT_TRUE(reply.contains("err")) << reply;
  fs::remove(product / ".env");
  fs::create_directory(product / ".env");  // the command cannot read what it must keep
  reply = testing::call(d, *out, "write_env_file", {{"geminiKey", key}});
  ASSERT_TRUE(reply.contains("err")) << reply;
  d.receive(R"({"id":9,"cmd":"write_env_file","args":{"anthropicKey":")" + key + "\"");
  d.wait_idle();

  const auto lines = call_lines_of(file);
  std::vector<std::string> outcomes;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    outcomes.push_back(line.substr(line.find(" ms ") + 4, 5));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "error", "error", "error"}));
  EXPECT_EQ(slurp(file).find(key), std::string::npos);
}

TEST(call_log, the_log_moves_aside_before_it_grows_past_its_limit) {
  ScratchDir dir;
  const fs::path file = dir / "logs" / "installer.log";
  constexpr std::uint64_t kMax = 400;
  FileCallLog log(file, kMax);
  auto line = [](int i) {
    std::string s = "record " + std::to_string(i) + " ";
    s.resize(49, '.');
    return s + "\n";
  };
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(log.append(line(i)));
    ASSERT_LE(fs::file_size(file), kMax) << "after record " << i;
  }
  // 8 records fit: the current file holds the last 30 % 8 = 6, the moved one the 8 before.
  EXPECT_EQ(slurp(file), line(24) + line(25) + line(26) + line(27) + line(28) + line(29));
  std::string before;
  for (int i = 16; i < 24; ++i) before += line(i);
  EXPECT_EQ(slurp(dir / "logs" / "installer.log.1"), before);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "logs")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"installer.log", "installer.log.1"}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Nothing planted at the log's names is followed or written into; the record is lost and
// the call it describes is answered as ever.
TEST(call_log, planted_entries_are_never_written_through) {
  ScratchDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target") << "keep";
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> plant;
  };
  const Case cases[] = {
      {"a link at the file",
       [&](const fs::path& logs) {
         fs::create_directories(logs);
         fs::create_symlink(outside / "target", logs / "installer.log");
       }},
      {"a link as the folder, to a file",
       [&](const fs::path& logs) {
         fs::create_directories(logs.parent_path());
         fs::create_symlink(outside / "target", logs);
       }},
      {"a link as the folder, to nothing",
       [&](const fs::path& logs) {
         fs::create_directories(logs.parent_path());
         fs::create_symlink(outside / "missing", logs);
       }},
      {"a FIFO at the file",
       [&](const fs::path& logs) {
         fs::create_directories(logs);
         ASSERT_EQ(::mkfifo((logs / "installer.log").c_str(), 0600), 0);
       }},
      {"a folder where the moved log goes, with a full log",
       [&](const fs::path& logs) {
         fs::create_directories(logs / "installer.log.1");
         std::ofstream(logs / "installer.log") << std::string(395, 'o');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    const fs::path logs = home / "logs";
    c.plant(logs);
    auto log = std::make_shared<FileCallLog>(logs / "installer.log", 400);
    EXPECT_FALSE(log->append("a record\n"));

    auto out = std::make_shared<Recorder>();
    Dispatcher d(out,
                 {{"echo", Runs::inline_, {}, [](const Args&) -> Outcome { return Json("hi"); }}},
                 false, log);
    EXPECT_EQ(testing::call(d, *out, "echo"), (Json{{"reply", 1}, {"ok", "hi"}}));

    EXPECT_EQ(slurp(outside / "target"), "keep");
    EXPECT_FALSE(fs::exists(outside / "installer.log"));
    if (fs::is_symlink(logs / "installer.log")) continue;
    if (fs::is_regular_file(logs / "installer.log")) {
      EXPECT_EQ(slurp(logs / "installer.log"), std::string(395, 'o'));
    }
  }
}

// Users who keep logs on another disk link the logs folder there: the records follow that
// link, and no other (the link must be theirs, and lead to a folder of theirs).
TEST(call_log, the_users_own_link_at_the_folder_is_followed) {
  for (const auto kind : {testing::FolderLink::own, testing::FolderLink::foreign,
                          testing::FolderLink::to_foreign_folder}) {
    SCOPED_TRACE(testing::folder_link_name(kind));
    ScratchDir home;
    const fs::path logs = home / "logs", elsewhere = home / "elsewhere";
    if (!testing::plant_folder_link(kind, logs, elsewhere)) continue;
    FileCallLog log(logs / "installer.log", 400);
    const bool own = kind == testing::FolderLink::own;
    EXPECT_EQ(log.append("a record\n").has_value(), own);
    EXPECT_EQ(fs::exists(elsewhere / "installer.log"), own);
    if (own) {
      EXPECT_EQ(slurp(elsewhere / "installer.log"), "a record\n");
    }
  }
}

// Background calls record from their own threads: every line stays whole, and the limit
// holds while records race each other through the move.
TEST(call_log, records_from_many_threads_stay_whole) {
  for (const std::uint64_t max : {kCallLogMaxBytes, std::uint64_t{2000}}) {
    SCOPED_TRACE(max);
    ScratchDir dir;
    const fs::path file = dir / "installer.log";
    FileCallLog log(file, max);
    const std::string error = "failed: " + std::string(40, 'e');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          const std::string name = "cmd_" + std::to_string(t) + "_" + std::to_string(i);
          log.record({system_clock::now(), name, 1ms, i % 2 ? &error : nullptr});
        }
      });
    for (auto& t : threads) t.join();

    size_t count = 0;
    for (const auto& p : {file, fs::path(file.string() + ".1")}) {
      if (!fs::exists(p)) continue;
      EXPECT_LE(fs::file_size(p), max);
      for (const auto& line : lines_of(p)) {
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        ++count;
      }
    }
    if (max == kCallLogMaxBytes) {
      EXPECT_EQ(count, 800u);
    } else {
      EXPECT_GT(count, 0u);
    }
  }
}

TEST(call_log, the_installers_log_is_in_the_product_homes_log_folder) {
  ScratchDir home;
  auto log = installer_call_log(testing::fake_env({{"HOME", home.path().string()}}));
  ASSERT_TRUE(log);
  const std::string error = "Failed to open file";
  log->record({system_clock::now(), "verify_sha256", 3ms, &error});
  const auto lines = call_lines_of(home / ".velmar/local/logs/installer.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" verify_sha256 3 ms error: Failed to open file")) << lines[0];

  EXPECT_FALSE(installer_call_log(testing::fake_env({}, std::nullopt)));
}

// A build trusting no release key says so at the top of each run's records; a signed one not.
TEST(call_log, an_unsigned_build_says_so_in_the_log_at_every_run) {
  for (bool signed_build : {false, true}) {
    SCOPED_TRACE(signed_build ? "signed" : "unsigned");
    ScratchDir home;
    const auto env = testing::fake_env({{"HOME", home.path().string()}});
    for (int run = 0; run < 2; ++run)
      installer_call_log(env, signed_build)->record({system_clock::now(), "install_dir", 1ms});
    const auto lines = lines_of(home / ".velmar/local/logs/installer.log");
    std::vector<bool> notes;
    for (const auto& line : lines)
      notes.push_back(line.ends_with(" " + std::string(kUnsignedBuildNote)));
    if (signed_build) {
      EXPECT_EQ(notes, (std::vector<bool>{false, false}));
    } else {
      EXPECT_EQ(notes, (std::vector<bool>{true, false, true, false}));
    }
  }
}

}  // namespace
}  // namespace velmar::bridge
