// The terminal front end decides as the page does: both read one table of cases.
#include "terminal/decisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/fetch_manifest.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "terminal/options.hpp"
#include "terminal/providers.hpp"
#include "terminal/wording.hpp"

namespace velmar::terminal {
namespace {

namespace cmd = commands;

// Read and parsed once, at the first call, and shared by the tests after that. An unreadable file
// throws, which fails the test that asked; since the static is then still unset, the next call
// tries again.
const Json& table() {
  static const Json t = [] {
    auto text = fsx::read_file(VELMAR_SOURCE_DIR "/page/tests/decisions.cases.json");
    if (!text) throw std::runtime_error(text.error());
    return Json::parse(*text);
  }();
  return t;
}

// A name the table lacks throws from at(), and an empty list is reported as a failure. Without
// that check a loop over no cases would pass and test nothing.
const Json& cases(const char* name) {
  const Json& c = table().at(name);
  EXPECT_FALSE(c.empty()) << name;
  return c;
}

TEST(terminal_decisions, versions_compare_as_the_page_compares_them) {
  for (const Json& c : cases("compareVersions")) {
    auto a = c.at(0).get<std::string>(), b = c.at(1).get<std::string>();
    auto want = c.at(2).get<std::string>();
    auto got = compare_versions(a, b);
    // An empty result has to be tested before it is dereferenced; it stands for versions that
    // cannot be compared, which the table calls "nan". Only the sign counts otherwise, so -1 and
    // -7 both read as "negative".
    std::string sign = !got ? "nan" : *got < 0 ? "negative" : *got > 0 ? "positive" : "zero";
    EXPECT_EQ(sign, want) << a << " vs " << b;
  }
  for (const Json& c : cases("mode")) {
    std::optional<std::string> installed;
    // A null in the table means that no version is installed, which the C++ side takes as an empty
    // optional and not as an empty string.
    if (!c.at(0).is_null()) installed = c.at(0).get<std::string>();
    EXPECT_EQ(mode_name(decide_mode(installed, c.at(1).get<std::string>(), c.at(2).get<bool>())),
              c.at(3).get<std::string>())
        << c.dump();
  }
}

TEST(terminal_decisions, keys_are_trimmed_and_their_prefixes_checked_as_on_the_page) {
  for (const Json& c : cases("trimKey"))
    EXPECT_EQ(trim_key(c.at(0).get<std::string>()), c.at(1).get<std::string>()) << c.dump();
  for (const Json& c : cases("prefixMismatch"))
    EXPECT_EQ(prefix_mismatch(c.at(0).get<std::string>(), c.at(1).get<std::string>()),
              c.at(2).get<bool>())
        << c.dump();
}

// The terminal offers the page's own list: same providers, order, labels and prefixes, and
// each one is a name --provider takes.
TEST(terminal_providers, the_list_is_the_pages) {
  auto text = fsx::read_file(VELMAR_SOURCE_DIR "/page/src/providers.json");
  ASSERT_TRUE(text) << text.error();
  const Json page = Json::parse(*text);
  const auto& rows = providers();
  // The loop uses one index for both lists, so a difference in length has to end the test here,
  // before page[i] could run past the end.
  ASSERT_EQ(rows.size(), page.size());
  std::string names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, page[i].at("id").get<std::string>());
    EXPECT_EQ(rows[i].label, page[i].at("label").get<std::string>());
    EXPECT_EQ(rows[i].key_prefix, page[i].at("keyPrefix").get<std::string>());
    EXPECT_EQ(rows[i].recommended, page[i].at("recommended").get<bool>());
    EXPECT_TRUE(is_provider(rows[i].id));
    // Addresses are compared, not contents: provider_row must hand out a reference into the list
    // providers() returns, and a copy with equal fields would fail.
    EXPECT_EQ(&provider_row(rows[i].id), &rows[i]);
    EXPECT_NE(provider_names().find(rows[i].id), std::string::npos);
    EXPECT_NE(provider_answer_help().find(rows[i].id), std::string::npos);
    EXPECT_NE(usage_text().find(rows[i].id), std::string::npos);
    // The string is held in a variable because argv only points into it; it has to live until the
    // options have been parsed.
    const std::string arg = "--provider=" + rows[i].id;
    std::vector<char*> argv{const_cast<char*>("velmar-installer"), const_cast<char*>("--headless"),
                            const_cast<char*>(arg.c_str())};
    auto parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << arg;
    EXPECT_EQ(std::get<Options>(parsed).provider, rows[i].id);
  }
  // An unknown id still yields a row, the first in the list. The row alone therefore cannot tell
  // whether a name is valid, and is_provider has to be asked for that.
  EXPECT_FALSE(is_provider("mistral"));
  EXPECT_EQ(&provider_row("mistral"), &rows.front());
}

TEST(terminal_decisions, a_manifest_fetched_again_is_refused_as_on_the_page) {
  const Json& texts = table().at("downloadFailure").at("texts");
  for (const Json& c : cases("refetch")) {
    std::optional<std::string> installed;
    if (!c.at("installed").is_null()) installed = c.at("installed").get<std::string>();
    const auto shown = c.at("shown").get<std::string>();
    const auto fetched = c.at("fetched").get<std::string>();
    const Refetch decision = refetch_decision(installed, shown, fetched);
    EXPECT_EQ(refetch_name(decision), c.at("decision").get<std::string>()) << c.dump();
    // A decision to go on has no refusal text, so only the two refusing decisions reach the
    // comparison below.
    if (decision == Refetch::go) continue;
    auto text =
        texts.at(decision == Refetch::older_than_shown ? "olderThanShown" : "olderThanInstalled")
            .get<std::string>();
    // Fills in the first occurrence of each placeholder and passes over those the text does not
    // use. With 1.0 fetched and 2.0 shown, "{fetched} < {shown}" becomes "1.0 < 2.0". The fallback
    // for `installed` is needed because a manifest can be older than the one shown with nothing
    // installed.
    for (auto [field, value] : {std::pair{"{fetched}", fetched}, std::pair{"{shown}", shown},
                                std::pair{"{installed}", installed.value_or("")}})
      if (auto at = text.find(field); at != std::string::npos)
        text.replace(at, std::string_view(field).size(), value);
    EXPECT_EQ(refetch_refusal_text(decision, installed, shown, fetched), text) << c.dump();
  }
  EXPECT_EQ(kOlder, texts.at("older").get<std::string>());
}

TEST(terminal_decisions, the_road_skips_the_screens_the_page_skips) {
  for (const Json& c : cases("road")) {
    auto mode_text = c.at("mode").get<std::string>();
    Mode mode = mode_text == "fresh"    ? Mode::fresh
                : mode_text == "update" ? Mode::update
                                        : Mode::current;
    // The road starts with "welcome" already in it, since next_step only names the step that
    // follows. "launch" is added before the loop condition sees it, so it ends the list.
    std::vector<std::string> seen{"welcome"};
    // The loop has no other way out than the launch step, so next_step must lead there from the
    // welcome step in every mode. A cycle between two steps would hang this test instead of
    // failing it.
    for (Step s = Step::welcome; s != Step::launch;) {
      s = next_step(s, mode, c.at("envHasProviderKey").get<bool>());
      seen.emplace_back(step_name(s));
    }
    EXPECT_EQ(seen, c.at("steps").get<std::vector<std::string>>()) << c.dump();
  }
}

// Turns a mode name of the table into the enum. Words other than "fresh" and "update" become
// current, so a new mode in the table needs a branch here too.
Mode mode_of(const Json& j) {
  const auto text = j.get<std::string>();
  return text == "fresh" ? Mode::fresh : text == "update" ? Mode::update : Mode::current;
}

TEST(terminal_decisions, the_welcome_step_offers_what_the_page_offers) {
  for (const Json& c : cases("welcome")) {
    // Each case lists mode, a flag, the primary action, whether the studio is stopped first, and
    // the secondary action. A null in the last place means there is none, for which
    // welcome_secondary_name must give an empty string.
    const auto a = welcome_actions(mode_of(c.at(0)), c.at(1).get<bool>());
    EXPECT_EQ(welcome_primary_name(a.primary), c.at(2).get<std::string>()) << c.dump();
    EXPECT_EQ(a.stops_first, c.at(3).get<bool>()) << c.dump();
    EXPECT_EQ(welcome_secondary_name(a.secondary),
              c.at(4).is_null() ? std::string() : c.at(4).get<std::string>())
        << c.dump();
  }
}

TEST(terminal_decisions, a_running_studio_is_stopped_where_the_page_stops_it) {
  for (const Json& c : cases("stopAt"))
    EXPECT_EQ(step_name(stop_step(mode_of(c.at(0)))), c.at(1).get<std::string>()) << c.dump();
}

TEST(terminal_decisions, an_older_release_offered_is_said_as_on_the_page) {
  const Json& older = table().at("olderOffered");
  // This list sits one level deeper, out of reach of cases(), so the check that it is not empty is
  // made here.
  ASSERT_FALSE(older.at("cases").empty());
  for (const Json& c : older.at("cases")) {
    std::optional<std::string> installed;
    if (!c.at(0).is_null()) installed = c.at(0).get<std::string>();
    const auto available = c.at(1).get<std::string>();
    EXPECT_EQ(older_offered(installed, available), c.at(2).get<bool>()) << c.dump();
    // The sentence is compared only where an older release is offered. Such a case needs an
    // installed version, which is why the optional can be dereferenced below without a test.
    if (!c.at(2).get<bool>()) continue;
    auto text = older.at("text").get<std::string>();
    // Both placeholders are 11 characters long, nine letters and two braces. If the page's text
    // lost one of them, find would return npos and replace would throw, so the change would not go
    // unnoticed.
    text.replace(text.find("{available}"), 11, available);
    text.replace(text.find("{installed}"), 11, *installed);
    EXPECT_EQ(older_offered_text(*installed, available), text);
  }
}

TEST(terminal_decisions, a_failed_detection_and_a_missing_key_fork_as_on_the_page) {
  const Json& detection = table().at("detectionFailure");
  // Three flags decide the road after a failed detection, and the fourth column names it. The enum
  // is compared through its name, so a failure prints the word the table uses.
  for (const Json& c : detection.at("roads"))
    EXPECT_EQ(detection_failure_road_name(after_detection_failure(
                  c.at(0).get<bool>(), c.at(1).get<bool>(), c.at(2).get<bool>())),
              c.at(3).get<std::string>())
        << c.dump();
  for (const Json& c : detection.at("canHelp"))
    EXPECT_EQ(continuing_can_help(c.at(0).get<std::string>()), c.at(1).get<bool>()) << c.dump();
  for (const Json& c : detection.at("headings"))
    EXPECT_EQ(detection_failure_heading(c.at(0).get<bool>()), c.at(1).get<std::string>());
  // Going on after a failed detection has to assume some mode, as nothing is known about what is
  // installed. The constant is held to the one the page assumes.
  EXPECT_EQ(kContinueAnywayMode, mode_of(detection.at("continuesAs")));
  EXPECT_EQ(kDetectionFailed, detection.at("texts").at("heading").get<std::string>());
  EXPECT_EQ(kContinueFresh, detection.at("texts").at("line").get<std::string>());
  EXPECT_EQ(kCannotContinue, detection.at("texts").at("cannotContinue").get<std::string>());

  const Json& missing = table().at("missingKey");
  for (const Json& c : missing.at("roads"))
    EXPECT_EQ(missing_key_road_name(on_missing_key(c.at(0).get<bool>(), c.at(1).get<bool>())),
              c.at(2).get<std::string>())
        << c.dump();
  EXPECT_EQ(kKeyMissing, missing.at("texts").at("heading").get<std::string>());
  EXPECT_EQ(kKeyMissingText, missing.at("texts").at("text").get<std::string>());

  // The function answers yes or no where the table names a place: true is "key-step", false is
  // "at-once".
  for (const Json& c : cases("givenKey"))
    EXPECT_EQ(given_key_at_key_step(mode_of(c.at("mode")), c.at("envHasProviderKey").get<bool>())
                  ? "key-step"
                  : "at-once",
              c.at("at").get<std::string>())
        << c.dump();
}

// An unattended run skips the version that was rolled back here; a person is offered it with
// the note; --reinstall takes it; a newer (or any other) release goes on.
TEST(terminal_decisions, a_version_rolled_back_here_is_skipped_unattended_and_offered_to_a_person) {
  const Json& rolled = table().at("rolledBack");
  for (const Json& c : rolled.at("roads")) {
    std::optional<std::string> from;
    // Null means that no version was rolled back here, so there is nothing to skip and the
    // optional stays empty.
    if (!c.at("rolledBackFrom").is_null()) from = c.at("rolledBackFrom").get<std::string>();
    EXPECT_EQ(rolled_back_road_name(
                  rolled_back_road(mode_of(c.at("mode")), c.at("offered").get<std::string>(), from,
                                   c.at("canAsk").get<bool>(), c.at("takeAnyway").get<bool>())),
              c.at("road").get<std::string>())
        << c.dump();
  }
  // A skipped version still leaves the run in some mode; the constant that says which must agree
  // with the table.
  EXPECT_EQ(kSkippedRolledBackMode, mode_of(rolled.at("skippedContinuesAs")));
  auto note = rolled.at("texts").at("note").get<std::string>();
  // The 9 is the length of "{version}", and "2.0.0" is only a sample that both sides must place at
  // the same spot.
  note.replace(note.find("{version}"), 9, "2.0.0");
  EXPECT_EQ(rolled_back_note("2.0.0"), note);
}

TEST(terminal_decisions, download_target_entry_and_error_text_match_the_page) {
  for (const Json& c : cases("downloadTarget")) {
    auto got = download_target_path(
        c.at("tempDir").get<std::string>(), c.at("platform").get<std::string>(),
        c.at("url").get<std::string>(), c.at("sha256").get<std::string>());
    // A null path marks input for which no target may be given, so the result has to be empty.
    // Otherwise "(none)" takes the place of a missing result, which turns it into a readable
    // mismatch instead of a read of an empty value.
    if (c.at("path").is_null())
      EXPECT_FALSE(got) << c.dump();
    else
      EXPECT_EQ(got.value_or("(none)"), c.at("path").get<std::string>());
  }
  for (const Json& c : cases("platformEntry")) {
    // The smallest manifest that parses, with one entry per platform of the case. Going through
    // parse_manifest tests the lookup on the map the installer works with and not on one built by
    // hand.
    Json doc = {{"version", "1"}, {"platforms", Json::object()}};
    for (const Json& p : c.at("platforms"))
      doc["platforms"][p.get<std::string>()] = {{"url", "u"}, {"sha256", "s"}, {"size", 1}};
    auto manifest = cmd::parse_manifest(doc.dump());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->platforms.contains(c.at("platform").get<std::string>()),
              c.at("found").get<bool>())
        << c.dump();
  }
  // The entry as the manifest names it: the road of changed files needs both members.
  for (const Json& c : cases("changedFiles")) {
    // The checksum is 64 characters long, as a SHA-256 written in hex is. Index and pack are added
    // separately, so a case can have both, one or neither.
    Json entry = {{"url", "https://h/a.tar.zst"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
    if (c.at("index").get<bool>())
      entry["index"] = {
          {"url", "https://h/a.index"}, {"sha256", std::string(64, 'b')}, {"size", 1}};
    if (c.at("pack").get<bool>()) entry["pack"] = {{"url", "https://h/a.pack"}, {"size", 1}};
    auto manifest =
        cmd::parse_manifest(Json{{"version", "1"}, {"platforms", {{"linux-x64", entry}}}}.dump());
    ASSERT_TRUE(manifest) << manifest.error();
    const std::string mode = c.at("mode").get<std::string>();
    // Here the fallback is fresh, while mode_of falls back to current, so the two are not
    // interchangeable for a word neither knows.
    const Mode m = mode == "update"    ? Mode::update
                   : mode == "current" ? Mode::current
                                       : Mode::fresh;
    EXPECT_EQ(fetches_changed_files(m, manifest->platforms.at("linux-x64")),
              c.at("fetchesChangedFiles").get<bool>())
        << c.dump();
  }
  for (const Json& c : cases("cleanDownloadError")) {
    // The C++ function takes a string and has no null, so the page's null case is passed as an
    // empty one.
    std::string in = c.at(0).is_null() ? "" : c.at(0).get<std::string>();
    EXPECT_EQ(clean_download_error(in), c.at(1).get<std::string>()) << in;
  }
}

TEST(terminal_decisions, a_failed_download_reads_as_on_the_page) {
  const Json& texts = table().at("downloadFailure").at("texts");
  EXPECT_EQ(kDownloadFailed, texts.at("failed").get<std::string>());
  EXPECT_EQ(kUnresolved, texts.at("unresolved").get<std::string>());
  EXPECT_EQ(kChecksumMismatch, texts.at("mismatch").get<std::string>());
  EXPECT_EQ(kUnsupported, texts.at("unsupported").get<std::string>());
  auto no_entry = texts.at("noEntry").get<std::string>();
  // The 10 is the length of "{platform}", braces included.
  no_entry.replace(no_entry.find("{platform}"), 10, "linux-x64");
  EXPECT_EQ(no_entry_text("linux-x64"), no_entry);
}

TEST(terminal_decisions, progress_and_retry_notices_read_as_on_the_page) {
  for (const Json& c : cases("progressPercent"))
    EXPECT_EQ(progress_percent(c.at(0).get<std::uint64_t>(), c.at(1).get<std::uint64_t>()),
              c.at(2).get<int>())
        << c.dump();
  for (const Json& c : cases("retryNotice"))
    EXPECT_EQ(retry_notice(c.at(0).get<std::uint32_t>(), c.at(1).get<std::uint32_t>(),
                           c.at(2).get<std::uint64_t>()),
              c.at(3).get<std::string>());
  // Sizes past what the page's numbers hold still give a whole percentage.
  EXPECT_EQ(progress_percent(UINT64_MAX, UINT64_MAX), 100);
  // Multiplying by 100 first would overflow 64 bits with these sizes. The exact share is also a
  // hair under one half, because UINT64_MAX is odd and the division drops the remainder, so
  // cutting off the fraction would give 49 where 50 is expected.
  EXPECT_EQ(progress_percent(UINT64_MAX / 2, UINT64_MAX), 50);
}

// Builds the event the health wait would deliver from one record of the table. Only the two flags
// of a snapshot are filled in, its services stay at their default, and the reason "r" is a filler
// the table does not supply. A kind not listed becomes ShuttingDown.
cmd::HealthEvent record_of(const Json& r) {
  auto kind = r.at("kind").get<std::string>();
  namespace h = cmd::health;
  if (kind == "connecting") return h::Connecting{};
  if (kind == "connected") return h::Connected{};
  if (kind == "snapshot") {
    cmd::HealthSnapshot s;
    s.all_healthy = r.at("all_healthy").get<bool>();
    s.shutting_down = r.at("shutting_down").get<bool>();
    return h::Snapshot{s};
  }
  if (kind == "soft-deadline") return h::SoftDeadline{};
  if (kind == "timeout") return h::Timeout{};
  if (kind == "unreachable") return h::Unreachable{"r"};
  return h::ShuttingDown{};
}

TEST(terminal_decisions, the_health_wait_and_its_deadline_end_as_on_the_page) {
  for (const Json& c : cases("health")) {
    Stage stage = Stage::idle;
    // The records are folded one by one from idle, each step seeing only the stage reached so far
    // and the next record. The order within a case therefore matters, and just the final stage is
    // compared.
    for (const Json& r : c.at("records")) stage = next_stage(stage, record_of(r));
    EXPECT_EQ(stage_name(stage), c.at("stage").get<std::string>()) << c.dump();
  }
  for (const Json& c : cases("timeoutOffer")) {
    std::vector<cmd::ServiceStatus> services;
    for (const Json& s : c.at("services"))
      services.push_back({s.at(0).get<std::string>(), s.at(1).get<std::string>()});
    auto stage_text = c.at("stage").get<std::string>();
    // Stage names other than "timeout" are taken as the long wait, the one other stage this table
    // is read for.
    auto offer =
        timeout_offer(stage_text == "timeout" ? Stage::timeout : Stage::long_wait, services);
    std::string got = offer == TimeoutOffer::exit          ? "exit"
                      : offer == TimeoutOffer::open_anyway ? "open-anyway"
                                                           : "none";
    EXPECT_EQ(got, c.at("offer").get<std::string>()) << c.dump();
  }
  for (const Json& c : cases("canExtend"))
    EXPECT_EQ(can_extend_wait(c.at(0).get<std::uint32_t>()), c.at(1).get<bool>());
  const Json& failed = table().at("failedService");
  for (const Json& c : failed.at("roads"))
    EXPECT_EQ(failed_service_road_name(on_failed_service(c.at("canAsk").get<bool>(),
                                                         c.at("rollbackOnFailure").get<bool>())),
              c.at("road").get<std::string>())
        << c.dump();
  // The table gives plain seconds; wrapping them in a duration lets chrono convert units, so the
  // constant may be kept in a finer one.
  EXPECT_EQ(kFailedGrace, std::chrono::seconds(failed.at("graceSecs").get<int>()));
}

TEST(terminal_options, the_command_line_is_read_without_the_window) {
  // For a case that expects a usage error the action is never compared, which is why those rows
  // leave it as {}.
  struct Case {
    std::vector<const char*> args;
    bool usage_error;
    Options::Action action;
  };
  // Many rows come in pairs that show what an option depends on: --purge is refused alone and
  // taken with --uninstall, --json needs an action beside it, and --yes goes with --headless but
  // not with --check. Others show which option wins, as --help does over --headless. A new option
  // should get a row of each kind.
  const Case table[] = {
      {{}, false, Options::Action::window},
      {{"--automation"}, false, Options::Action::window},
      {{"--invoke", "x", "{}"}, false, Options::Action::window},
      {{"--help"}, false, Options::Action::help},
      {{"--headless", "--help"}, false, Options::Action::help},
      {{"--version"}, false, Options::Action::version},
      {{"--headless", "--yes", "--provider", "openai"}, false, Options::Action::headless},
      {{"--headless", "--provider=groq", "--no-launch", "--update-only"},
       false,
       Options::Action::headless},
      {{"--uninstall", "--purge", "--yes"}, false, Options::Action::uninstall},
      {{"--bogus"}, true, {}},
      {{"--headless", "--provider", "mistral"}, true, {}},
      {{"--headless", "--provider"}, true, {}},
      {{"--headless", "--provider", "openai", "--skip-key"}, true, {}},
      {{"--purge"}, true, {}},
      {{"--yes"}, true, {}},
      {{"--skip-key"}, true, {}},
      {{"--headless", "--uninstall"}, true, {}},
      {{"--check"}, false, Options::Action::check},
      {{"--check", "--json"}, false, Options::Action::check},
      {{"--json", "--headless", "--yes", "--skip-key"}, false, Options::Action::headless},
      {{"--uninstall", "--json"}, false, Options::Action::uninstall},
      {{"--json"}, true, {}},
      {{"--check", "--headless"}, true, {}},
      {{"--uninstall", "--check"}, true, {}},
      {{"--check", "--yes"}, true, {}},
      {{"--check", "--purge"}, true, {}},
      {{"--headless", "--yes", "--continue-anyway", "--reinstall"},
       false,
       Options::Action::headless},
      {{"--continue-anyway"}, true, {}},
      {{"--reinstall"}, true, {}},
      {{"--check", "--continue-anyway"}, true, {}},
      {{"--rollback", "--json"}, false, Options::Action::rollback},
      {{"--rollback", "--yes", "--json"}, false, Options::Action::rollback},
      {{"--bogus", "--json"}, true, {}},
      {{"--rollback", "--json", "--purge"}, true, {}},
  };
  for (const auto& c : table) {
    // The program name goes first, as in a real command line, so that the parser finds the options
    // from index 1 on.
    std::vector<char*> argv{const_cast<char*>("velmar-installer")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    auto parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (auto* a : c.args) shown += std::string(a) + " ";
    // The test has to stop here on a mismatch, since std::get below throws when the variant holds
    // the other type.
    ASSERT_EQ(std::holds_alternative<UsageError>(parsed), c.usage_error) << shown;
    if (!c.usage_error) {
      EXPECT_EQ(std::get<Options>(parsed).action, c.action) << shown;
    } else {
      // A refusal is reported as JSON exactly when --json was given, wherever it stands.
      const bool json =
          std::ranges::any_of(c.args, [](std::string_view a) { return a == "--json"; });
      // In `--bogus --json` the error comes first, yet the flag must be true, so the parser cannot
      // settle it from what it had read before the refusal. In `--rollback --json --purge` the
      // flag stands before the offending option and must count as well.
      EXPECT_EQ(std::get<UsageError>(parsed).json, json) << shown;
    }
  }
}

}  // namespace
}  // namespace velmar::terminal
