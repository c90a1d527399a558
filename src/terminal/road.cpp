#include "terminal/road.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <sys/stat.h>

#include "support/api_key.hpp"
#include "support/format.hpp"
#include "support/overload.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "terminal/decisions.hpp"
#include "terminal/hints.hpp"
#include "terminal/providers.hpp"
#include "terminal/settling.hpp"
#include "terminal/wording.hpp"

namespace velmar::license {
std::string_view text();
}

namespace velmar::terminal {

namespace cmd = commands;

std::string_view license_text() {
  return license::text();
}

namespace {

constexpr std::string_view kDefaultManifestUrl =
    "https://download.velmar.studio/studio/manifest.json";
constexpr std::string_view kFallbackStudioUrl = "http://localhost:15200";

std::string manifest_url() {
  const char* o = std::getenv("VELMAR_MANIFEST_URL_OVERRIDE");
  return o && *o ? o : std::string(kDefaultManifestUrl);
}

// Keys and answers trimmed as the page trims what is typed.
std::string trim(std::string_view s) {
  return std::string(trim_key(s));
}

cmd::ProviderKeys keys_for(std::string_view provider, std::optional<std::string> key) {
  cmd::ProviderKeys keys;
  if (provider == "anthropic") keys.anthropic = std::move(key);
  if (provider == "openai") keys.openai = std::move(key);
  if (provider == "gemini") keys.gemini = std::move(key);
  if (provider == "groq") keys.groq = std::move(key);
  return keys;
}

// "20 s"; a limit shortened by the tests reads in whole seconds, rounded up.
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

// The display names of the services that report failed: "Message bus, Webhook tunnel".
std::string failed_names(const std::vector<cmd::ServiceStatus>& services) {
  std::string names;
  for (const auto& s : services)
    if (s.status == "failed") names += (names.empty() ? "" : ", ") + service_display_name(s.name);
  return names;
}

// The report's text at `key`; empty when it holds none.
std::string text_at(const Json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where the run stands, for what an interruption leaves behind ("changes": an update's
// changed files are being fetched).
enum class Phase { preparing, changes, downloading, verifying, extracting, tools, waiting };

struct Run {
  const Options& options;
  Calls& calls;
  Console& console;
  Json& report;
  RoadLimits limits = {};
  Mode mode = Mode::fresh;
  Phase phase = Phase::preparing;
  // Tools that could not be set up: name, error.
  std::vector<std::pair<std::string, std::string>> failed_tools;
  std::optional<std::string> installed;
  // The version the marker names whenever it could be read, even after a failed detection:
  // the download step never installs an older one over it, whichever road led there.
  std::optional<std::string> marked;
  cmd::Manifest manifest;
  // The version detection found and showed; the download's own manifest must not be older.
  std::string shown_version;
  bool running = false;
  bool has_key = false;
  bool launcher_there = true;
  // Detection could not tell what is installed or available (the run may go on afresh), and
  // why.
  bool detection_failed = false;
  std::string detection_error;
  // An installation that is up to date is installed again (the window's "Reinstall").
  bool reinstall = false;
  // "Set API key?" was asked at launch: asked once, so a skipped key ends the run.
  bool key_asked = false;
  std::string download_path;
  // The launcher was started: a failure from then on is one of the new version's.
  bool launched = false;
  std::optional<std::string> rolled_back_from;
  // The update to the version rolled back here before, left out by an unattended run: the
  // installation stays as it is, and the road goes on as for one that is up to date.
  std::optional<std::string> skipped_version;
  // The new tree an update of changed files only built, put in place instead of an archive.
  std::optional<std::string> staged_path;

  bool stopped() const { return calls.stop().stop_requested(); }
  // Where the window offers a choice, the terminal asks it, unless --yes says not to ask.
  bool can_ask() const { return console.interactive() && !options.yes; }

  int fail(std::string_view heading, std::string_view text, std::string_view result = "failed") {
    if (stopped()) return interrupted();
    std::string line = std::string(heading) + (text.empty() ? "" : ": ") + std::string(text);
    console.warn(line);
    report["result"] = result;
    report["error"] = line;
    if (auto hint = network_hint(text, process_env())) {
      console.warn(*hint);
      report["hint"] = *hint;
    }
    return kExitFailed;
  }
  // What Ctrl-C leaves behind, said for the phase it came in.
  int interrupted();
  std::string stop_line();
  // A question is about to wait for the user: a signal then ends the run at once (on the
  // signal's thread), with this line.
  void before_question() { set_stop_note(stop_line()); }
  // The run's good end: Studio installed (and started, when `url` is given).
  int done(std::optional<std::string> url);

  int detect();
  // After a failed detection: on as a fresh install, with nothing known.
  void continue_fresh();
  int welcome();
  // Stops a running Studio where the road does (stop_step), once everything before is asked.
  int stop_studio(Step at);
  int agreement();
  int api_key();
  // Writes `key` for `provider` (none: no key), as the key step's save does.
  int save_key(const std::string& provider, std::optional<std::string> key);
  // The key given with --provider, where the road has no key step.
  int save_given_key();
  // The key in VELMAR_API_KEY for --provider, trimmed; none, with a warning, when it is empty.
  std::optional<std::string> given_key();
  int download();
  int install();

  // A failed try of the download step: the box the window shows, heading and text.
  struct DownloadFailure {
    std::string_view heading;
    std::string text;
    bool corrupted = false;
    // Trying again cannot help: no build for this machine, or an older release offered.
    bool final = false;
  };
  // The platform of the last download started, kept for "Try Again" as the window keeps it.
  std::string download_platform;
  std::optional<DownloadFailure> first_download();
  std::optional<DownloadFailure> retry_download();
  std::optional<DownloadFailure> fetch_manifest_again();
  std::optional<DownloadFailure> download_entry(const std::string& platform,
                                                std::string_view heading);
  std::optional<DownloadFailure> download_and_verify(const std::string& platform,
                                                     const cmd::PlatformEntry& entry);
  std::optional<std::string> fetch_changes(const cmd::PlatformEntry& entry);
  int launch();
  int go_back_after_failure();
  // The report of a run that put the kept version back (and started it, or not).
  void report_rolled_back(const cmd::RollbackDone& done, bool started);
};

int Run::interrupted() {
  std::string line = stop_line();
  console.warn(line);
  report["result"] = "interrupted";
  report["error"] = line;
  return kExitInterrupted;
}

std::string Run::stop_line() {
  std::string line = "Stopped.";
  struct stat st {};
  switch (phase) {
    case Phase::preparing:
      break;
    case Phase::changes:
      // The files verified so far stay where the new tree is built.
      if (auto dir = calls.install_dir()) {
        const std::string staging = cmd::delta_staging_dir(*dir);
        if (::lstat(staging.c_str(), &st) == 0) {
          line += " The changed files fetched so far are kept in " + staging +
                  "; the next run takes them up again.";
          report["kept"] = staging;
        }
      }
      break;
    case Phase::downloading:
      if (!download_path.empty() && ::lstat(download_path.c_str(), &st) == 0 && st.st_size > 0) {
        line += " The partial download (" + format::bytes(static_cast<std::uint64_t>(st.st_size)) +
                ") is kept in " + download_path + "; the next run resumes it.";
        report["kept"] = download_path;
      }
      break;
    case Phase::verifying:
      line +=
          " The downloaded file is kept in " + download_path + "; the next run checks it again.";
      report["kept"] = download_path;
      break;
    case Phase::extracting:
      line += mode != Mode::fresh && installed
                  ? " The previous installation (v" + *installed + ") has been put back."
                  : " Nothing was installed; what was there before has been put back.";
      break;
    case Phase::tools:
      line += " Velmar Studio " + manifest.version +
              " is installed, but its agent tools are not all set up: velmar-installer "
              "--headless --reinstall sets them up.";
      break;
    case Phase::waiting: {
      // Studio is a program of its own, started on the user's request: stopping the wait for
      // it is not a request to stop it.
      auto url = calls.playground_url();
      line += " Velmar Studio was left running and may still be starting; it will be at " +
              (url ? *url : std::string(kFallbackStudioUrl)) + ".";
      report["studio_running"] = true;
      break;
    }
  }
  return line;
}

int Run::done(std::optional<std::string> url) {
  report["result"] = skipped_version        ? "skipped-rolled-back"
                     : mode == Mode::fresh  ? "installed"
                     : mode == Mode::update ? "updated"
                     : reinstall            ? "reinstalled"
                                            : "up-to-date";
  report["version"] =
      mode == Mode::current && !reinstall ? installed.value_or(manifest.version) : manifest.version;
  if (url) {
    report["studio_running"] = true;
    report["url"] = *url;
  }
  if (!failed_tools.empty()) {
    auto dir = calls.install_dir();
    const std::string log = dir ? *dir + "/logs/installer.log" : "the installer's log";
    for (const auto& [name, error] : failed_tools) {
      std::string_view meaning = tool_failure_meaning(name);
      console.warn("Note: " + name + " could not be set up" +
                   (meaning.empty() ? "" : ": " + std::string(meaning)) + ".");
    }
    console.warn("Why is in " + log +
                 "; running velmar-installer --headless again sets the tools up again.");
  }
  return kExitDone;
}

int Run::detect() {
  // Nothing is read before what a killed run left half-done is finished or undone.
  if (auto failed = settle_first(calls, console)) return fail(kDetectionFailed, *failed);
  // The manifest's request runs while the local checks are made, as the page's four calls do.
  auto manifest_call =
      std::async(std::launch::async, [this] { return calls.fetch_manifest(manifest_url()); });
  auto marker = calls.read_installed();
  auto launcher = calls.launcher_installed();
  auto is_running = calls.check_running_processes();
  auto key = calls.env_file_has_provider_key();
  if (auto state = calls.read_rollback(); state) rolled_back_from = state->rolled_back_from;
  auto fetched = manifest_call.get();
  const std::string* error = !fetched      ? &fetched.error()
                             : !marker     ? &marker.error()
                             : !launcher   ? &launcher.error()
                             : !is_running ? &is_running.error()
                                           : nullptr;
  if (marker && *marker) {
    report["installed_version"] = (*marker)->version;
    marked = (*marker)->version;
  }
  if (error) {
    detection_failed = true;
    detection_error = *error;
    return fail(detection_failure_heading(marker && !*marker), *error);
  }
  manifest = std::move(*fetched);
  shown_version = manifest.version;
  installed = *marker ? std::optional((*marker)->version) : std::nullopt;
  running = *is_running;
  has_key = key && *key;
  launcher_there = *launcher;
  mode = decide_mode(installed, manifest.version, launcher_there);
  report["available_version"] = manifest.version;
  report["mode"] = mode_name(mode);
  report["studio_running"] = running;
  return kExitDone;
}

void Run::continue_fresh() {
  // As the window's "Continue Anyway": every finding back at its start, the release to be
  // fetched by the download step.
  detection_failed = false;
  mode = kContinueAnywayMode;
  installed.reset();
  manifest = {};
  shown_version.clear();
  running = false;
  has_key = false;
  launcher_there = true;
  for (const char* field : {"result", "error", "hint", "available_version"}) report.erase(field);
  report["mode"] = mode_name(mode);
  report["studio_running"] = false;
}

int Run::welcome() {
  const bool known = !manifest.version.empty();
  const bool skip = rolled_back_road(mode, manifest.version, rolled_back_from, can_ask(),
                                     options.reinstall) == RolledBackRoad::skip;
  console.say("Installed: " + (installed ? "v" + *installed : std::string("none")) +
              " · Available: " + (known ? "v" + manifest.version : std::string("unknown")) +
              " · Studio running: " + (running ? "yes" : "no"));
  switch (mode) {
    case Mode::fresh:
      console.say("Velmar Studio " + (known ? manifest.version + " " : std::string()) +
                  "will be installed into ~/.velmar/local.");
      if (running)
        console.say(
            "⚠ A previous Velmar Studio is currently running. Installing will stop it briefly.");
      break;
    case Mode::update:
      if (!launcher_there)
        console.say("Velmar Studio v" + *installed +
                    " is incomplete (velmar-launcher is missing): v" + manifest.version +
                    " will be installed over it.");
      else
        console.say("Update available: v" + *installed + " → v" + manifest.version);
      if (rolled_back_from) console.say(rolled_back_note(*rolled_back_from));
      if (skip) {
        // Nothing is stopped or installed: the installation goes on as one up to date.
        console.say(
            "Runs without questions skip it until a newer release comes (--reinstall "
            "installs it anyway).");
        skipped_version = manifest.version;
        report["skipped_version"] = manifest.version;
        mode = kSkippedRolledBackMode;
        return kExitDone;
      }
      if (running)
        console.say("⚠ Velmar Studio is currently running. The update will stop it briefly.");
      break;
    case Mode::current:
      console.say("You're up to date: v" + installed.value_or(manifest.version));
      if (older_offered(installed, manifest.version))
        console.say(older_offered_text(*installed, manifest.version));
      if (running)
        console.say("⚠ Velmar Studio is currently running. Reinstalling will stop it briefly.");
      break;
  }
  const WelcomeActions actions = welcome_actions(mode, running);
  if (actions.primary == WelcomePrimary::reinstall) {
    // "Reinstall", or the other button: "Launch Studio", or "Open Studio" when it runs.
    reinstall =
        options.reinstall ||
        (can_ask() && (before_question(),
                       console.confirm(running             ? "Reinstall it? (no: leave it running)"
                                       : options.no_launch ? "Reinstall it? (no: leave it as it is)"
                                                           : "Reinstall it? (no: start it)",
                                       false)));
    if (!reinstall) return kExitDone;
  } else if (can_ask() &&
             !console.confirm(mode == Mode::update ? "Update Studio?" : "Install?", true)) {
    return fail("Cancelled", "", "cancelled");
  }
  return actions.stops_first ? stop_studio(Step::welcome) : kExitDone;
}

int Run::stop_studio(Step at) {
  if (!running || stop_step(mode) != at) return kExitDone;
  console.say("Stopping Studio…");
  if (auto stopped_now = calls.stop_running_launcher(); !stopped_now)
    return fail("Could not stop the running Studio", stopped_now.error());
  return kExitDone;
}

int Run::agreement() {
  if (options.yes) {
    console.say("Licence agreement accepted with --yes (velmar-installer --license prints it).");
  } else {
    console.page(license_text());
    if (!console.confirm("Do you accept the licence agreement?", false))
      return fail("The licence agreement was not accepted", "", "cancelled");
  }
  return stop_studio(Step::license);
}

int Run::api_key() {
  std::string provider;
  std::optional<std::string> key;
  if (options.skip_key) {
    // No key: all four are left as they are.
  } else if (options.provider) {
    provider = *options.provider;
    key = given_key();
    if (!key) return kExitUsage;
  } else if (!console.interactive()) {
    const std::string line =
        "An API key is needed: give --provider NAME with VELMAR_API_KEY set, or --skip-key";
    console.warn(line);
    report["result"] = "failed";
    report["error"] = line;
    return kExitUsage;
  } else {
    console.say("AI provider:");
    const auto& rows = providers();
    for (std::size_t i = 0; i < rows.size(); ++i)
      console.say("  " + std::to_string(i + 1) + ") " + rows[i].label + "  (" +
                  (rows[i].recommended ? "Recommended" : "Experimental") + ")");
    for (;;) {
      auto choice = console.ask("Choose 1-" + std::to_string(rows.size()) + " [1]: ");
      if (!choice) return fail("No provider chosen", "", "cancelled");
      auto c = trim(*choice);
      if (c.empty()) c = "1";
      if (auto n = text::decimal(c, rows.size()); n && *n >= 1) {
        provider = rows[*n - 1].id;
        break;
      }
      if (is_provider(c)) provider = c;
      if (!provider.empty()) break;
      console.say(provider_answer_help());
    }
    const auto& row = provider_row(provider);
    for (;;) {
      auto typed =
          console.ask(std::string(row.label) + " API key (hidden; \"skip\" for none): ", true);
      if (!typed) return fail("No API key given", "", "cancelled");
      auto k = trim(*typed);
      if (k.empty()) continue;
      if (k == "skip") break;
      if (prefix_mismatch(provider, k)) {
        console.say("Heads up: keys for " + row.label + " usually start with " + row.key_prefix +
                    ". Continue if you're sure.");
        if (!console.confirm("Use this key?", true)) continue;
      }
      key = std::move(k);
      break;
    }
  }
  return save_key(provider, std::move(key));
}

std::optional<std::string> Run::given_key() {
  const auto& env_key = ::velmar::api_key::taken();
  std::string trimmed = env_key ? trim(*env_key) : "";
  if (trimmed.empty()) {
    console.warn(kProviderNeedsKey);
    report["result"] = "failed";
    report["error"] = kProviderNeedsKey;
    return std::nullopt;
  }
  return trimmed;
}

int Run::save_key(const std::string& provider, std::optional<std::string> key) {
  const bool given = key.has_value();
  auto written =
      calls.write_env_file(key ? keys_for(provider, std::move(key)) : cmd::ProviderKeys{});
  if (!written) return fail("Could not save the API key", written.error());
  auto has = calls.env_file_has_provider_key();
  if (!has) return fail("Could not save the API key", has.error());
  has_key = *has;
  console.say(!given ? "No API key saved (skipped)."
                     : "API key saved for " + std::string(provider_row(provider).label) + ".");
  return kExitDone;
}

// As the key step takes it, only without the step: a stored key of that provider is
// replaced, the others are left as they are.
int Run::save_given_key() {
  auto key = given_key();
  if (!key) return kExitUsage;
  if (int r = save_key(*options.provider, std::move(key))) return r;
  if (mode == Mode::current && running && !reinstall)
    console.say("The running Studio reads the new key when it next starts.");
  return kExitDone;
}

int Run::download() {
  auto failure = first_download();
  while (failure) {
    if (stopped()) return interrupted();
    const std::string line = std::string(failure->heading) + ": " + failure->text;
    console.warn(line);
    report["result"] = "failed";
    report["error"] = line;
    report.erase("hint");
    // A mismatch's text says what it means; no network is to blame.
    if (auto hint =
            failure->corrupted ? std::nullopt : network_hint(failure->text, process_env())) {
      console.warn(*hint);
      report["hint"] = *hint;
    }
    if (failure->final) return kExitFailed;
    // On a terminal the failure view's "Try Again" is a question; unattended, the run ends.
    // After a mismatch the same manifest most likely fails the same way: no is the default.
    const bool again =
        console.interactive() && !options.yes &&
        (before_question(), failure->corrupted ? console.confirm(kDownloadAgain, false)
                                               : console.confirm("Try again?", true));
    if (!again) {
      // What "Try Again" would do first: the next run starts from nothing.
      if (failure->corrupted) (void)calls.delete_partial(download_platform);
      return kExitFailed;
    }
    failure = download_platform.empty() ? first_download() : retry_download();
  }
  report.erase("error");
  report.erase("hint");
  report.erase("result");
  phase = Phase::preparing;
  console.say("Verified ✓");
  return kExitDone;
}

// The platform and its manifest entry, then the download. The manifest is fetched again, as
// the window's download step fetches it: the release may have moved on since detection.
// Without a build for this machine the road ends there.
std::optional<Run::DownloadFailure> Run::first_download() {
  const std::string platform = calls.current_platform();
  if (platform == "unsupported")
    return DownloadFailure{
        .heading = kUnresolved, .text = std::string(kUnsupported), .final = true};
  if (auto failed = fetch_manifest_again()) return failed;
  auto failure = download_entry(platform, kUnresolved);
  if (failure && download_platform.empty()) failure->final = true;
  return failure;
}

// "Try Again" once a download was started: what it left is thrown away and the manifest
// fetched again, for the same platform.
std::optional<Run::DownloadFailure> Run::retry_download() {
  const std::string platform = download_platform;
  if (auto deleted = calls.delete_partial(platform); !deleted)
    return DownloadFailure{kDownloadFailed, clean_download_error(deleted.error())};
  if (auto failed = fetch_manifest_again()) return failed;
  return download_entry(platform, kDownloadFailed);
}

// The release that is downloaded is the one recorded as installed.
std::optional<Run::DownloadFailure> Run::fetch_manifest_again() {
  auto fetched = calls.fetch_manifest(manifest_url());
  if (!fetched) return DownloadFailure{kDownloadFailed, clean_download_error(fetched.error())};
  const auto floor = installed ? installed : marked;
  const Refetch decision = refetch_decision(floor, shown_version, fetched->version);
  if (decision != Refetch::go)
    return DownloadFailure{
        .heading = kOlder,
        .text = refetch_refusal_text(decision, floor, shown_version, fetched->version),
        .final = true};
  manifest = std::move(*fetched);
  return std::nullopt;
}

// The manifest's entry for `platform`, downloaded and checked. Without one, the failure box
// is the one the window shows at that point: `heading`.
std::optional<Run::DownloadFailure> Run::download_entry(const std::string& platform,
                                                        std::string_view heading) {
  auto entry = manifest.platforms.find(platform);
  if (entry == manifest.platforms.end()) return DownloadFailure{heading, no_entry_text(platform)};
  return download_and_verify(platform, entry->second);
}

std::optional<Run::DownloadFailure> Run::download_and_verify(const std::string& platform,
                                                             const cmd::PlatformEntry& entry) {
  download_platform = platform;
  auto target = download_target_path(calls.temp_dir(), platform, entry.url, entry.sha256);
  if (!target) return DownloadFailure{kUnresolved, invalid_digest_text(platform)};
  download_path = *target;

  staged_path.reset();
  if (fetches_changed_files(mode, entry)) {
    if (auto staged = fetch_changes(entry)) {
      staged_path = std::move(*staged);
      return std::nullopt;
    }
    // Stopped: the full archive is not even started.
    if (stopped()) return DownloadFailure{kDownloadFailed, "stopped"};
  }

  console.say("Downloading Velmar Studio " + manifest.version + "…");
  phase = Phase::downloading;
  int last_plain = -1;
  std::string error_record;
  auto on_event = [&](const cmd::DownloadEvent& event) {
    std::visit(
        Overload{
            [&](const cmd::DownloadProgress& p) {
              int pct = progress_percent(p.downloaded, p.total);
              std::string eta =
                  p.bytes_per_sec == 0 || p.total == 0
                      ? "--"
                      : format_duration(
                            static_cast<double>(p.total - std::min(p.total, p.downloaded)) /
                            static_cast<double>(p.bytes_per_sec));
              std::string stats = std::to_string(pct) + "% · " + format::bytes(p.downloaded) +
                                  " of " + format::bytes(p.total) + " · " +
                                  format::bytes(p.bytes_per_sec) + "/s · ETA " + eta;
              std::optional<std::string> plain;
              if (pct / 10 != last_plain / 10 || last_plain < 0) {
                last_plain = pct;
                plain = stats;
              }
              // Shorter wordings for narrower terminals.
              const std::string rate = format::bytes(p.bytes_per_sec) + "/s";
              console.progress_bar(pct,
                                   {stats, std::to_string(pct) + "% · " + rate + " · ETA " + eta,
                                    std::to_string(pct) + "% · ETA " + eta},
                                   plain ? std::optional<std::string_view>(*plain) : std::nullopt);
            },
            [&](const cmd::DownloadRetrying& r) {
              console.say(retry_notice(r.attempt, r.max_attempts, r.delay_secs));
            },
            [&](const cmd::DownloadDone&) {},
            [&](const cmd::DownloadError& e) { error_record = e.message; },
        },
        event);
  };
  auto done = calls.download_file(entry.url, download_path, on_event);
  console.end_progress();
  if (!error_record.empty())
    return DownloadFailure{kDownloadFailed, clean_download_error(error_record)};
  if (!done) return DownloadFailure{kDownloadFailed, clean_download_error(done.error())};
  console.say("Verifying checksum…");
  phase = Phase::verifying;
  auto ok = calls.verify_sha256(download_path, entry.sha256);
  if (!ok) return DownloadFailure{kDownloadFailed, clean_download_error(ok.error())};
  if (!*ok) return DownloadFailure{kDownloadFailed, std::string(kChecksumMismatch), true};
  return std::nullopt;
}

// An update that fetches only the files whose content the installation lacks. The tree it
// built, or none when the full archive is needed (said in one plain line; the reason is in the
// log).
std::optional<std::string> Run::fetch_changes(const cmd::PlatformEntry& entry) {
  auto dir = calls.install_dir();
  if (!dir) return std::nullopt;
  console.say("Downloading the changes in Velmar Studio " + manifest.version + "…");
  // The bar never moves back, though the total grows when a file whose copy failed its
  // check is fetched after all.
  int shown = 0;
  auto on_event = [&](const cmd::DeltaEvent& event) {
    std::visit(
        Overload{
            [&](const cmd::DeltaPlanned&) {},
            [&](const cmd::DeltaProgress& p) {
              shown = std::max(shown, std::min(100, progress_percent(p.downloaded, p.total)));
              const std::string pct = std::to_string(shown) + "%";
              // Shorter wordings for narrower terminals, as the download's; no sizes before
              // the changes are known.
              std::vector<std::string> stats{pct};
              if (p.total > 0)
                stats.insert(stats.begin(), {pct + " · " + format::bytes(p.total) +
                                                 " of changes instead of " + format::bytes(p.full),
                                             pct + " · " + format::bytes(p.downloaded) + " of " +
                                                 format::bytes(p.total)});
              console.progress_bar(shown, stats, std::nullopt);
            },
            [&](const cmd::DownloadRetrying& r) {
              console.say(retry_notice(r.attempt, r.max_attempts, r.delay_secs));
            },
        },
        event);
  };
  phase = Phase::changes;
  auto outcome = calls.delta_update(entry, *dir, on_event);
  if (outcome && outcome->staged) {
    // In place of the bar, or on a line of its own: said once.
    const std::string fetched =
        format::bytes(outcome->fetched) + " of changes instead of " + format::bytes(outcome->full);
    console.progress(fetched, fetched);
    console.end_progress();
    return outcome->staged;
  }
  console.end_progress();
  if (!stopped()) console.say("Downloading the full release instead.");
  return std::nullopt;
}

int Run::install() {
  auto dir = calls.install_dir();
  if (!dir) return fail("Installation failed", dir.error());
  console.say("Installing…");
  phase = Phase::extracting;
  std::uint64_t entries = 0;
  std::uint64_t last_plain = 0;
  std::string error_record;
  auto on_event = [&](const cmd::ExtractEvent& event) {
    std::visit(Overload{
                   [&](const cmd::ExtractProgress& p) {
                     // A staged tree is moved into place whole: it has no count.
                     if (staged_path) return;
                     entries = p.entries_done;
                     std::string line = "Unpacking… " + count_of(entries, "file", "files");
                     // Plain output gets a line every 5000 files, not the first file's.
                     const bool milestone = entries >= last_plain + 5000;
                     if (milestone) last_plain = entries;
                     console.progress(
                         line, milestone ? std::optional<std::string_view>(line) : std::nullopt);
                   },
                   [&](const cmd::ExtractDone&) {
                     // Said before the previous installation is set aside or removed, which
                     // takes a while for a big one; in place of the count on a terminal.
                     const std::string done =
                         staged_path ? std::string("The new files are in place.")
                                     : "Unpacked " + count_of(entries, "file", "files") + ".";
                     console.progress(done, done);
                     console.end_progress();
                   },
                   [&](const cmd::ExtractError& e) { error_record = e.message; },
               },
               event);
  };
  auto extracted = staged_path
                       ? calls.install_staged(*staged_path, *dir, manifest.version, on_event)
                       : calls.extract_archive(download_path, *dir, manifest.version, on_event);
  console.end_progress();
  // Unpacked whole (a stop during the removal of the previous installation leaves the new
  // one in place): from here on a stop leaves the new files, not the old ones.
  if (extracted && error_record.empty()) phase = Phase::tools;
  if (stopped()) {
    // A previous installation that could not be put back is named by the error.
    if (!extracted && extracted.error().find("could not be put back") != std::string::npos)
      console.warn(extracted.error());
    return interrupted();
  }
  if (!extracted || !error_record.empty()) {
    fail("Installation failed", error_record.empty() ? extracted.error() : error_record);
    console.warn(mode != Mode::fresh && installed
                     ? "The previous installation (v" + *installed + ") has been put back."
                     : "Nothing was installed; what was there before has been put back.");
    return kExitFailed;
  }
  const std::string platform = calls.current_platform();
  if (auto added = calls.add_to_desktop(platform, *dir + "/velmar-launcher", manifest.version);
      added && !*added)
    console.warn("Could not add Studio to the desktop (non-fatal): " + added->error());

  console.say("Setting up tools…");
  phase = Phase::tools;
  std::mutex out;
  auto row = [&](std::string_view name, const Result<void>& r) {
    std::lock_guard lock(out);
    if (r) {
      console.say("  ✓ " + std::string(name));
    } else {
      // The rest of what the tool printed is in the log, as the run's end says.
      console.say("  ✗ " + std::string(name) + ": " + std::string(first_line(r.error())));
      failed_tools.emplace_back(name, r.error());
    }
  };
  {
    std::jthread claude([&] {
      auto r = calls.ensure_claude_code();
      row("Claude Code", r ? Result<void>{} : Result<void>(std::unexpected(r.error())));
    });
    std::jthread browser([&] { row("agent-browser", calls.ensure_agent_browser_chrome()); });
    std::jthread python([&] {
      auto r = calls.prewarm_agent_sdk(*dir, [](std::string_view) {});
      row("Python runtime", r ? Result<void>{} : Result<void>(std::unexpected(r.error())));
    });
  }
  if (stopped()) return interrupted();
  phase = Phase::preparing;
  Json tools = Json::array();
  for (const auto& [name, error] : failed_tools)
    tools.push_back({{"name", name}, {"error", error}});
  report["failed_tools"] = tools;
  if (auto marked = calls.write_installed(manifest.version); !marked)
    console.warn("Could not record the installed version (non-fatal): " + marked.error());
  return kExitDone;
}

int Run::launch() {
  auto has = calls.env_file_has_provider_key();
  if (!has || !*has) {
    console.say(std::string(kKeyMissing) + ": " + std::string(kKeyMissingText));
    // Asked once: a key skipped at the key step that question led to ends the run.
    switch (key_asked ? MissingKeyRoad::without_key : on_missing_key(can_ask(), options.skip_key)) {
      case MissingKeyRoad::ask:
        key_asked = true;
        before_question();
        if (console.confirm("Set API key?", true)) {
          // As in the window: the key step leads on to a new download and installation.
          if (int r = api_key()) return r;
          if (int r = download()) return r;
          if (int r = install()) return r;
          return launch();
        }
        [[fallthrough]];
      case MissingKeyRoad::without_key:
        console.say(
            "Velmar Studio is installed but not started. To add a key: velmar-installer "
            "--headless on a terminal, or --provider NAME with VELMAR_API_KEY set.");
        return done(std::nullopt);
      case MissingKeyRoad::fail:
        console.warn(
            "Give the key with --provider NAME and VELMAR_API_KEY set, run on a terminal to "
            "type it, or use --skip-key to install without starting Studio.");
        report["result"] = "failed";
        report["error"] = std::string(kKeyMissing);
        return kExitFailed;
    }
  }
  auto dir = calls.install_dir();
  if (!dir) return fail("Could not start Studio", dir.error());
  console.say("Starting Velmar Studio…");
  launched = true;
  if (auto started = calls.launch_studio(*dir); !started)
    return fail("Could not start Studio", started.error());
  phase = Phase::waiting;

  // The wait runs on its own thread and hands its records over, so that a time-out can be
  // answered (and the wait extended) while it goes on.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<cmd::HealthEvent> records;
  bool finished = false;
  commands::DeadlineSlot slot;
  std::stop_source wait_stop;
  std::stop_callback forward(calls.stop(), [&] { wait_stop.request_stop(); });
  std::jthread waiter([&] {
    auto r = calls.wait_for_services(
        [&](const cmd::HealthEvent& e) {
          std::lock_guard lock(mutex);
          records.push_back(e);
          changed.notify_all();
        },
        slot, wait_stop.get_token());
    // A wait that cannot even start says so through the end of its records.
    (void)r;
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  });
  auto end_wait = [&] {
    wait_stop.request_stop();
    waiter.join();
  };

  Stage stage = Stage::idle;
  std::vector<cmd::ServiceStatus> services;
  std::vector<std::string> stuck;
  std::string unreachable_reason;
  std::uint32_t extensions = 0;
  std::string last_rows;
  // Since when a service has reported failed without recovering, where that ends the wait.
  const bool grace =
      on_failed_service(can_ask(), options.rollback_on_failure) == FailedServiceRoad::grace;
  std::optional<std::chrono::steady_clock::time_point> failed_since;
  for (;;) {
    if (failed_since && std::chrono::steady_clock::now() >= *failed_since + limits.failed_grace) {
      end_wait();
      return fail("Could not start Studio",
                  failed_names(services) + " failed and did not recover within " +
                      seconds_text(limits.failed_grace) + "; see ~/.velmar/local/logs");
    }
    cmd::HealthEvent record;
    {
      std::unique_lock lock(mutex);
      auto arrived = [&] { return !records.empty() || finished; };
      if (!failed_since)
        changed.wait(lock, arrived);
      else if (!changed.wait_until(lock, *failed_since + limits.failed_grace, arrived))
        continue;
      if (records.empty()) break;
      record = std::move(records.front());
      records.pop_front();
    }
    if (auto* s = std::get_if<cmd::health::Snapshot>(&record)) {
      services = s->snapshot.services;
      if (grace && !any_failed(services)) {
        failed_since.reset();
      } else if (grace && !failed_since) {
        failed_since = std::chrono::steady_clock::now();
        console.say(failed_names(services) + " reported failed; waiting up to " +
                    seconds_text(limits.failed_grace) + " for it to recover.");
      }
    }
    if (auto* t = std::get_if<cmd::health::Timeout>(&record)) stuck = t->stuck;
    if (auto* u = std::get_if<cmd::health::Unreachable>(&record)) unreachable_reason = u->reason;
    Stage before = stage;
    stage = next_stage(stage, record);

    std::string rows;
    auto sorted = services;
    std::ranges::sort(sorted, [](const auto& a, const auto& b) {
      return service_display_name(a.name) < service_display_name(b.name);
    });
    for (const auto& s : sorted)
      rows += (rows.empty() ? "" : " · ") + service_display_name(s.name) + " " +
              (s.status == "healthy"  ? "✓"
               : s.status == "failed" ? "✗"
                                      : "•");
    if (!rows.empty() && rows != last_rows) {
      last_rows = rows;
      console.progress("Services: " + rows, "Services: " + rows);
    }
    if (stage == before) continue;
    if (stage == Stage::waiting)
      console.progress("Waiting for services to report healthy…",
                       "Waiting for services to report healthy.");
    if (stage == Stage::long_wait)
      console.say(
          "Still starting up… This is taking longer than usual — services are still booting.");
    if (stage == Stage::ready) {
      end_wait();
      console.end_progress();
      auto url = calls.playground_url();
      std::string address = url ? *url : std::string(kFallbackStudioUrl);
      console.say("Velmar Studio is ready");
      console.say("Open " + address);
      return done(address);
    }
    if (stage == Stage::unreachable) {
      end_wait();
      return fail("Could not connect to Studio launcher", unreachable_reason.empty()
                                                              ? "Launcher did not start in time."
                                                              : unreachable_reason);
    }
    if (stage == Stage::shutting_down) {
      end_wait();
      return fail(
          "Studio is shutting down",
          "The launcher reported a shutdown in progress. Try again once shutdown completes.");
    }
    if (stage == Stage::timeout) {
      std::string names;
      for (const auto& n : stuck) names += (names.empty() ? "" : ", ") + service_display_name(n);
      console.say("Some services are still starting");
      console.say(names.empty()
                      ? "Velmar Studio's services are taking longer than expected to become ready."
                      : "Waiting on: " + names + ".");
      if (console.interactive() && !options.yes && can_extend_wait(extensions) &&
          (before_question(), console.confirm("Wait 60s more?", true))) {
        if (calls.extend_wait_deadline(slot)) {
          ++extensions;
          stage = Stage::long_wait;
        }
        continue;
      }
      auto offer = timeout_offer(stage, services);
      end_wait();
      if (offer == TimeoutOffer::open_anyway) {
        auto url = calls.playground_url();
        std::string address = url ? *url : std::string(kFallbackStudioUrl);
        console.say("Studio UI is healthy; open " + address);
        return done(address);
      }
      return fail("Could not start Studio", offer == TimeoutOffer::exit
                                                ? "a service failed; see ~/.velmar/local/logs"
                                                : "services did not become healthy in time");
    }
  }
  end_wait();
  return fail("Could not start Studio", "the health wait ended without an answer");
}

}  // namespace

// The unattended road's answer to an update that does not start: the version it replaced
// comes back and is started; the run still fails, saying from which version it went back.
int Run::go_back_after_failure() {
  // What --json says is what runs: never the update's success.
  const std::string failure = text_at(report, "error");
  report["failed_version"] = manifest.version;
  auto state = calls.read_rollback();
  if (!state || !state->previous) {
    console.warn(!state           ? "Cannot go back: " + state.error()
                 : state->refused ? "Cannot go back: " + *state->refused + "."
                                  : std::string("No previous version is kept: cannot go back."));
    return kExitFailed;
  }
  console.say("Velmar Studio " + manifest.version + " did not become healthy: going back to " +
              *state->previous + "…");
  auto done = calls.rollback(*state->previous);
  if (!done) {
    fail("Could not go back", done.error());
    report["error"] = failure + "; " + text_at(report, "error");
    return kExitFailed;
  }
  console.say("Went back from " + done->from + " to " + done->to + ".");
  launched = false;
  const int started = launch();
  (void)calls.remove_replaced_version();  // once the version put back has started
  if (stopped()) return interrupted();
  report_rolled_back(*done, started == kExitDone);
  if (started == kExitDone) {
    console.warn("The update to " + done->from + " failed: went back from " + done->from + " to " +
                 done->to + ", which is running.");
    report["error"] = failure;
  } else {
    console.warn("The update to " + done->from + " failed and " + done->to +
                 " did not start either after going back.");
    report["error"] =
        failure + "; after going back to " + done->to + ": " + text_at(report, "error");
  }
  return kExitFailed;
}

void Run::report_rolled_back(const cmd::RollbackDone& done, bool started) {
  report["result"] = "rolled-back";
  report["installed_version"] = done.to;
  report["version"] = done.to;
  report["rolled_back_from"] = done.from.empty() ? Json(nullptr) : Json(done.from);
  // Started and followed to health (or its UI found healthy): the address was given.
  const bool running = started && report.contains("url");
  report["studio_running"] = running;
  if (!running) report.erase("url");
}

int run_road(const Options& options, Calls& calls, Console& console, Json& report,
             const RoadLimits& limits) {
  report["installed_version"] = nullptr;
  // Before anything is fetched: an unattended run must not fail halfway for want of its key.
  if (options.provider) {
    const auto& env_key = api_key::taken();
    if (!env_key || trim(*env_key).empty()) {
      console.warn(kProviderNeedsKey);
      report["result"] = "failed";
      report["error"] = kProviderNeedsKey;
      return kExitUsage;
    }
  }
  Run run{options, calls, console, report, limits};
  if (int r = run.detect()) {
    if (!run.detection_failed || run.stopped()) return r;
    // Nothing to update is known, so --update-only does not go on afresh.
    if (options.update_only) return r;
    const bool can_help = continuing_can_help(run.detection_error);
    switch (after_detection_failure(run.can_ask(), options.continue_anyway, can_help)) {
      case DetectionFailureRoad::fail:
        console.warn(can_help ? std::string(kContinueFresh) +
                                    " To do so without a question, give --continue-anyway."
                              : std::string(kCannotContinue));
        return r;
      case DetectionFailureRoad::ask:
        run.before_question();
        if (!console.confirm("Continue with a fresh installation?", true)) return r;
        break;
      case DetectionFailureRoad::fresh:
        break;
    }
    console.say("Continuing with a fresh installation.");
    run.continue_fresh();
  }
  if (options.update_only && run.mode == Mode::fresh) {
    console.say("Velmar Studio is not installed: nothing to update.");
    report["result"] = "not-installed";
    return kExitDone;
  }
  if (int r = run.welcome()) return r;
  // A key given where the road has no key step is written now, never dropped.
  if (options.provider && (run.reinstall || !given_key_at_key_step(run.mode, run.has_key)))
    if (int r = run.save_given_key()) return r;
  if (run.mode == Mode::current && !run.reinstall) {
    if (options.no_launch) return run.done(std::nullopt);
    if (welcome_actions(run.mode, run.running).secondary == WelcomeSecondary::open_studio) {
      // The window's "Open Studio": the address only. What answers on the port was neither
      // started nor checked by this run, so it is not called ready.
      auto url = calls.playground_url();
      const std::string address = url ? *url : std::string(kFallbackStudioUrl);
      console.say("Velmar Studio was already running, so it was not started or checked: open " +
                  address + " (--reinstall installs it again, stopping it first).");
      report["url"] = address;
      return run.done(std::nullopt);
    }
  }
  const Step first =
      run.reinstall ? Step::download : next_step(Step::welcome, run.mode, run.has_key);
  for (Step step = first;; step = next_step(step, run.mode, run.has_key)) {
    if (run.stopped()) return run.interrupted();
    int r = kExitDone;
    switch (step) {
      case Step::welcome:
        break;
      case Step::license:
        r = run.agreement();
        break;
      case Step::api_keys:
        r = run.api_key();
        break;
      case Step::download:
        r = run.download();
        break;
      case Step::extract:
        r = run.install();
        if (r == kExitDone && options.no_launch) {
          console.say("Velmar Studio " + run.manifest.version + " is installed.");
          return run.done(std::nullopt);
        }
        break;
      case Step::launch:
        r = run.launch();
        if (r == kExitFailed && options.rollback_on_failure && run.mode == Mode::update &&
            run.launched && !run.stopped())
          return run.go_back_after_failure();
        return r;
    }
    if (r != kExitDone) return r;
  }
}

int run_rollback(const Options& options, Calls& calls, Console& console, Json& report) {
  Run run{options, calls, console, report};
  report["installed_version"] = nullptr;
  if (auto failed = settle_first(calls, console)) return run.fail("Could not go back", *failed);
  auto state = calls.read_rollback();
  if (!state) return run.fail("Could not go back", state.error());
  auto marker = calls.read_installed();
  if (marker && *marker) report["installed_version"] = (*marker)->version;
  if (!state->previous) {
    // A folder that is there but refused is named with why, never taken for none.
    const std::string line = state->refused
                                 ? "Nothing to go back to: " + *state->refused + "."
                                 : std::string("No previous version is kept: nothing to go back to.");
    console.warn(line);
    report["result"] = "failed";
    report["error"] = line;
    return kExitFailed;
  }
  const std::string from =
      marker && *marker ? (*marker)->version : std::string("the installed version");
  const std::string& to = *state->previous;
  console.say("Installed: " + from + " · Kept to go back to: " + to);
  if (!options.yes && !console.confirm("Go back from " + from + " to " + to + "?", false)) {
    console.say("Nothing changed.");
    report["result"] = "cancelled";
    report["error"] = "Cancelled";
    return kExitFailed;
  }
  console.say("Going back to " + to + "…");
  auto done = calls.rollback(to);
  if (!done) return run.fail("Could not go back", done.error());
  console.say("Went back from " + (done->from.empty() ? from : done->from) + " to " + done->to +
              ".");
  const int started = run.launch();
  (void)calls.remove_replaced_version();  // once the version put back has started
  if (started != kExitInterrupted) run.report_rolled_back(*done, started == kExitDone);
  return started;
}

}  // namespace velmar::terminal

namespace velmar::terminal {

int run_check(Calls& calls, Console& console, Json& report) {
  const Options none;
  Run run{none, calls, console, report};
  report["installed_version"] = nullptr;
  if (int r = run.detect()) return r;
  console.say("Installed: " + (run.installed ? "v" + *run.installed : std::string("none")));
  console.say("Available: v" + run.manifest.version);
  // What the unattended run a fleet's script starts next would do.
  const bool skip = rolled_back_road(run.mode, run.manifest.version, run.rolled_back_from, false,
                                     false) == RolledBackRoad::skip;
  switch (run.mode) {
    case Mode::fresh:
      console.say("Velmar Studio is not installed.");
      break;
    case Mode::update:
      console.say("Update available: v" + *run.installed + " → v" + run.manifest.version);
      if (skip)
        console.say(rolled_back_note(run.manifest.version) +
                    " Runs without questions skip it until a newer release comes "
                    "(velmar-installer --headless --reinstall installs it anyway).");
      break;
    case Mode::current:
      console.say(older_offered(run.installed, run.manifest.version)
                      ? "Up to date. " + older_offered_text(*run.installed, run.manifest.version)
                      : std::string("Up to date."));
      break;
  }
  console.say(std::string("Studio running: ") + (run.running ? "yes" : "no"));
  const bool due = run.mode != Mode::current && !skip;
  report["update_available"] = due;
  if (skip) report["skipped_version"] = run.manifest.version;
  report["result"] = skip                       ? "skipped-rolled-back"
                     : run.mode == Mode::fresh  ? "not-installed"
                     : run.mode == Mode::update ? "update-available"
                                                : "up-to-date";
  return due ? kExitUpdateAvailable : kExitDone;
}

}  // namespace velmar::terminal
