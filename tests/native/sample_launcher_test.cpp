// The sample launcher keeps the launcher contract: pid file, loopback port only while it
// runs, the health stream, the shutdown endpoint, and its scenarios.
#include <gtest/gtest.h>

#include <atomic>

#include "launcher_fixtures.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/launcher_contract.hpp"
#include "support/tcp_probe.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::SampleLauncher;
using testing::ScratchDir;

// Tests ask this both ways, expecting true while the launcher runs and false once it has exited.
// The 500 ms limit has to leave room for a loopback connect without stalling the second kind of
// check.
bool listening(int port) {
  return net::tcp_connects("127.0.0.1", port, 500ms);
}

// Reads the health stream until `enough` says so (or `limit` passes); returns the snapshots.
std::vector<Json> read_stream(const std::string& url,
                              const std::function<bool(const std::vector<Json>&)>& enough,
                              std::chrono::milliseconds limit = 10s) {
  // The result of the request is not looked at, so a stream cut by the limit, a status other than
  // 200 and a failed connection all return whatever was collected, possibly nothing. Callers
  // therefore assert on the snapshots before they index them.
  auto client = http::Client::build({.direct = true});
  std::vector<Json> snapshots;
  std::string buffer;
  client->get(
      {.url = url, .deadline = http::Clock::now() + limit, .accept = "text/event-stream"},
      [](const http::Head& h) { return h.status == 200 ? http::Next::more : http::Next::stop; },
      [&](std::string_view piece) {
        // A piece need not line up with events: one may hold half an event or several. The rest
        // stays in the buffer for the next piece. With `data: {"a":1}` followed by a blank line
        // and `data: {`, the first 13 characters become an event, 15 are erased, and `data: {`
        // waits for its end.
        buffer.append(piece);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string event = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (event.starts_with("data: ")) snapshots.push_back(Json::parse(event.substr(6)));
        }
        // The predicate is asked once per piece, after its complete events are taken, and also
        // when the piece completed none. The list can still be empty then, so a predicate that
        // looks at back() has to test for that first.
        return enough(snapshots) ? http::Next::stop : http::Next::more;
      });
  return snapshots;
}

// Gives the status of the answer, or 0 when no response head arrived, so a failed request shows up
// as a mismatch with the expected code. The body is read to its end and dropped.
long post(const std::string& url) {
  auto client = http::Client::build({.total_limit = 5s, .direct = true});
  long status = 0;
  client->post(
      {.url = url},
      [&](const http::Head& h) {
        status = h.status;
        return http::Next::more;
      },
      [](std::string_view) { return http::Next::more; });
  return status;
}

// Keeps the order of the snapshot's own list. Tests depend on it when they take front() and back()
// as the first and last service to start.
std::vector<std::string> statuses(const Json& snapshot) {
  std::vector<std::string> out;
  for (const Json& s : snapshot["services"]) out.push_back(s["status"].get<std::string>());
  return out;
}

TEST(sample_launcher, help_documents_every_scenario_variable) {
  std::string out;
  // The newline put after each line keeps the end of one line and the start of the next from
  // joining into a word the help does not contain.
  auto ran = process::run(
      {.program = VELMAR_SAMPLE_LAUNCHER, .args = {"--help"}, .out = process::Output::lines()},
      [&](process::Stream, std::string_view line) { out.append(line).append("\n"); }, 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit.code, 0);
  for (const char* word :
       {"--no-browser", "VELMAR_LAUNCHER_SCENARIO", "healthy", "failed", "never-healthy",
        "shutting-down", "VELMAR_LAUNCHER_HEALTHY_AFTER", "VELMAR_LAUNCHER_FAILED_SERVICE",
        "VELMAR_LAUNCHER_SHUTDOWN_AFTER", "VELMAR_LAUNCHER_PORT_DELAY",
        "VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", "VELMAR_LAUNCHER_EXIT_DELAY", "VELMAR_LAUNCHER_PORT",
        "VELMAR_LAUNCHER_PORT_FILE"})
    EXPECT_NE(out.find(word), std::string::npos) << word;

  // An option the launcher does not know must end it with 2, which keeps wrong usage apart from
  // the 1 it gives for a busy port.
  auto bad =
      process::run({.program = VELMAR_SAMPLE_LAUNCHER, .args = {"--open-browser"}}, nullptr, 10s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit.code, 2);
}

TEST(sample_launcher, pid_file_and_port_last_exactly_as_long_as_the_launcher) {
  ScratchDir home;
  SampleLauncher launcher(home.path());
  ASSERT_GT(launcher.port(), 0);
  // The pid in the file is compared with that of the child the fixture started, so a file left by
  // some other process would not pass.
  EXPECT_EQ(launcher::read_launcher_pid(launcher.pid_file()), launcher.pid());
  EXPECT_TRUE(launcher::may_be_launcher(launcher.pid(), launcher.pid_file(),
                                        {fs::path(VELMAR_SAMPLE_LAUNCHER)}));
  EXPECT_TRUE(listening(launcher.port()));

  // The exit code is read straight after this, so stop() must have collected the child by the time
  // it returns. Code 0 also shows that the launcher handles the signal and leaves in order instead
  // of being killed by it.
  launcher.stop();  // SIGTERM
  EXPECT_EQ(launcher.child().exit()->code, 0);
  EXPECT_FALSE(fs::exists(launcher.pid_file()));
  EXPECT_FALSE(listening(launcher.port()));
}

TEST(sample_launcher, services_become_healthy_one_after_the_other) {
  ScratchDir home;
  // The snapshot interval is a fifteenth of the healthy time, which leaves room for several
  // snapshots while some services are up and others are not. With a longer interval the stream
  // could jump from none to all and the staggering check would find nothing.
  SampleLauncher launcher(home.path(), {{"VELMAR_LAUNCHER_HEALTHY_AFTER", "1.5"},
                                        {"VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", "0.1"}});
  auto snapshots = read_stream(launcher.url(launcher::kHealthPath), [](const auto& s) {
    return !s.empty() && s.back()["all_healthy"].template get<bool>();
  });
  ASSERT_FALSE(snapshots.empty());
  std::vector<std::string> names;
  for (const Json& s : snapshots.back()["services"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"nats-server", "velmar", "link", "webhook-tunnel",
                                             "playground"}));
  EXPECT_EQ(snapshots.front()["all_healthy"], false);
  // Comparing with a vector of five checks the number of services along with their state.
  EXPECT_EQ(statuses(snapshots.back()), std::vector<std::string>(5, "healthy"));
  EXPECT_EQ(snapshots.back()["shutting_down"], false);
  // Staggered: some snapshot shows the first service healthy while the last is not yet.
  EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [](const Json& s) {
    return statuses(s).front() == "healthy" && statuses(s).back() != "healthy";
  }));
}

TEST(sample_launcher, failed_and_never_healthy_scenarios) {
  ScratchDir home;
  // Each launcher gets a home of its own, because this one is still running when the second starts
  // and both would otherwise share one pid file.
  SampleLauncher failed(home / "a", {{"VELMAR_LAUNCHER_SCENARIO", "failed"},
                                     {"VELMAR_LAUNCHER_FAILED_SERVICE", "link"},
                                     {"VELMAR_LAUNCHER_HEALTHY_AFTER", "0.2"},
                                     {"VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", "0.1"}});
  // The wait is for the last service, since all_healthy stays false in this scenario and waiting
  // for it would use up the whole limit. It also shows that the failure of link, third of five,
  // does not hold back the two after it.
  auto snaps = read_stream(failed.url(launcher::kHealthPath), [](const auto& s) {
    return !s.empty() && statuses(s.back()).back() == "healthy";
  });
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(statuses(snaps.back()),
            (std::vector<std::string>{"healthy", "healthy", "failed", "healthy", "healthy"}));
  EXPECT_EQ(snaps.back()["all_healthy"], false);

  SampleLauncher never(home / "b", {{"VELMAR_LAUNCHER_SCENARIO", "never-healthy"},
                                    {"VELMAR_LAUNCHER_HEALTHY_AFTER", "0.1"},
                                    {"VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", "0.1"}});
  // Four snapshots span three intervals of 0.1, which is past the healthy time of 0.1 set above. A
  // launcher that ignored the scenario would have begun to report healthy services by then.
  snaps =
      read_stream(never.url(launcher::kHealthPath), [](const auto& s) { return s.size() >= 4; });
  ASSERT_EQ(snaps.size(), 4u);
  EXPECT_EQ(statuses(snaps.back()), std::vector<std::string>(5, "starting"));
}

TEST(sample_launcher, shutdown_answers_202_sends_a_last_snapshot_then_closes_and_exits) {
  ScratchDir home;
  // The interval of 5 is far longer than the exit delay of 0.3, so the snapshot that says
  // shutting_down cannot be a periodic one: the shutdown itself has to send it.
  SampleLauncher launcher(home.path(), {{"VELMAR_LAUNCHER_EXIT_DELAY", "0.3"},
                                        {"VELMAR_LAUNCHER_SNAPSHOT_INTERVAL", "5"}});
  const std::string stream_url = launcher.url(launcher::kHealthPath);
  std::vector<Json> seen;
  std::atomic<bool> reading = false;
  // The thread assigns `seen` only when the stream ends, and the test reads it only after join(),
  // so it needs no lock. The atomic flag is all the two threads share while both are running.
  std::thread reader([&] {
    seen = read_stream(stream_url, [&](const auto& s) {
      reading = !s.empty();
      return !s.empty() && s.back()["shutting_down"].template get<bool>();
    });
  });
  // Shutdown may be asked for only once the first snapshot is in. Posted earlier, it could close
  // the port before the reader had connected, and the last snapshot would be missed.
  ASSERT_TRUE(eventually([&] { return reading.load(); }));

  EXPECT_EQ(post(launcher.url(launcher::kShutdownPath)), 202);
  EXPECT_EQ(post(launcher.url(launcher::kShutdownPath)), 409);  // already going
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["shutting_down"], true);
  EXPECT_EQ(seen.back()["all_healthy"], false);

  // The wait comes before exit(), whose result is dereferenced and exists only for a child that
  // has ended.
  EXPECT_EQ(launcher.child().wait(std::chrono::steady_clock::now() + 5s), process::Waited::done);
  EXPECT_EQ(launcher.child().exit()->code, 0);
  EXPECT_FALSE(listening(launcher.port()));
  EXPECT_FALSE(fs::exists(launcher.pid_file()));
}

TEST(sample_launcher, shutting_down_scenario_ends_on_its_own) {
  ScratchDir home;
  SampleLauncher launcher(home.path(), {{"VELMAR_LAUNCHER_SCENARIO", "shutting-down"},
                                        {"VELMAR_LAUNCHER_SHUTDOWN_AFTER", "0.3"},
                                        {"VELMAR_LAUNCHER_EXIT_DELAY", "0.2"}});
  // Nothing is posted here; the scenario starts the shutdown by itself. The flag is checked again
  // below because the read also returns when its limit passes.
  auto snaps = read_stream(launcher.url(launcher::kHealthPath), [](const auto& s) {
    return !s.empty() && s.back()["shutting_down"].template get<bool>();
  });
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(snaps.back()["shutting_down"], true);
  EXPECT_EQ(launcher.child().wait(std::chrono::steady_clock::now() + 5s), process::Waited::done);
  EXPECT_FALSE(fs::exists(launcher.pid_file()));
}

TEST(sample_launcher, slow_start_writes_the_pid_file_before_the_port_opens) {
  ScratchDir home;
  // The fixture must not wait for the port here, or the moment between pid file and port would be
  // over before the test could look at it.
  SampleLauncher launcher(home.path(), {{"VELMAR_LAUNCHER_PORT_DELAY", "0.5"}},
                          /*wait_for_port=*/false);
  ASSERT_TRUE(
      eventually([&] { return launcher::read_launcher_pid(launcher.pid_file()).has_value(); }));
  // This has to come before port() is called: the port file may be missing only during the delay
  // of 0.5, and the next lines expect the port to be known and open.
  EXPECT_FALSE(fs::exists(home / "launcher.port"));
  EXPECT_GT(launcher.port(), 0);
  EXPECT_TRUE(listening(launcher.port()));
}

TEST(sample_launcher, a_busy_port_ends_it_without_a_pid_file) {
  ScratchDir home;
  SampleLauncher first(home / "a");
  // The second launcher is given the port the first one holds, but a different home, so the pid
  // file looked for at the end could only be its own.
  process::Spec spec{.program = VELMAR_SAMPLE_LAUNCHER,
                     .env = {{"HOME", (home / "b").string()},
                             {"VELMAR_LAUNCHER_PORT", std::to_string(first.port())}}};
  auto ran = process::run(spec, nullptr, 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit.code, 1);
  EXPECT_FALSE(fs::exists(home / "b" / ".velmar" / "local" / "pids" / "launcher.pid"));
}

}  // namespace
}  // namespace velmar
