/*
 * Holds the front end's choices as functions of their arguments, with no input, output or stored
 * state. Comparing versions is the base: decide_mode turns it into a mode, and the mode then
 * steers the steps, the welcome actions and whether changed files alone are fetched. Other
 * functions pick a road when something is missing, refused or failed, follow the health events
 * from stage to stage, and word the messages. Where two versions cannot be ordered, each caller
 * settles what that means for it.
 */
#include "terminal/decisions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "support/overload.hpp"
#include "support/text.hpp"

namespace velmar::terminal {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a mode is added. The last return serves only values outside the enumeration. The other name
// functions built on a switch work the same way.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::fresh:
      return "fresh";
    case Mode::update:
      return "update";
    case Mode::current:
      return "current";
  }
  return "fresh";
}

std::string_view step_name(Step step) {
  switch (step) {
    case Step::welcome:
      return "welcome";
    case Step::license:
      return "license";
    case Step::api_keys:
      return "api-keys";
    case Step::download:
      return "download";
    case Step::extract:
      return "extract";
    case Step::launch:
      return "launch";
  }
  return "welcome";
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::idle:
      return "idle";
    case Stage::connecting:
      return "connecting";
    case Stage::waiting:
      return "waiting";
    case Stage::long_wait:
      return "long-wait";
    case Stage::timeout:
      return "timeout";
    case Stage::ready:
      return "ready";
    case Stage::unreachable:
      return "unreachable";
    case Stage::shutting_down:
      return "shutting-down";
  }
  return "idle";
}

namespace {

// parseInt(piece, 10): leading white space as JavaScript counts it, one sign, then the
// leading decimal digits, read as one correctly rounded number (past 2^53 it rounds exactly
// as the page's does; past the largest double it is infinite).
std::optional<double> parse_int(std::string_view s) {
  while (std::size_t n = text::script_space_at(s)) s.remove_prefix(n);
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // No digits is the page's NaN: "rc1" gives none, while "12rc" gives 12.
  if (digits == 0) return std::nullopt;
  double value = 0;
  // from_chars leaves `value` untouched when the number is out of range, so infinity has to be set
  // here. With digits alone the range can only be exceeded upward.
  if (std::from_chars(s.data(), s.data() + digits, value).ec == std::errc::result_out_of_range)
    value = HUGE_VAL;
  return negative ? -value : value;
}

}  // namespace

// Always returns three entries: a missing piece is 0, an unreadable one is none, and a fourth is
// ignored. "2.1" gives 2, 1, 0, and "v1.2" gives none, 2, 0.
std::vector<std::optional<double>> parse_version(std::string_view v) {
  // Everything from the first hyphen on is dropped, so "1.4.2-rc1" and "1.4.2" compare as equal.
  v = v.substr(0, v.find('-'));
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto dot = v.find('.', start);
    pieces.push_back(
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::optional<double>> out;
  for (std::size_t i = 0; i < 3; ++i) out.push_back(i < pieces.size() ? parse_int(pieces[i]) : 0.0);
  return out;
}

// Gives -1, 0 or 1 as `a` is older, equal or newer, and none when that cannot be told. The first
// differing piece decides, so an unreadable piece matters only if those before it are equal: "1.x"
// against "2.0" is -1, but against "1.0" it is none.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a);
  auto pb = parse_version(b);
  for (std::size_t i = 0; i < 3; ++i) {
    // As in the page: an unreadable piece never equals anything, so it decides, as no number.
    if (!pa[i] || !pb[i]) return std::nullopt;
    if (*pa[i] != *pb[i]) return *pa[i] < *pb[i] ? -1 : 1;
  }
  return 0;
}

Mode decide_mode(const std::optional<std::string>& installed, std::string_view available,
                 bool launcher_installed) {
  if (!installed) return Mode::fresh;
  if (!launcher_installed) return Mode::update;
  auto order = compare_versions(*installed, available);
  return order && *order >= 0 ? Mode::current : Mode::update;
}

// The mode matters only when leaving welcome; after that the order is fixed. A fresh installation
// passes the key step even if the environment file has a key, while an update skips it then.
// Launch follows itself, so a loop over the steps has to stop there.
Step next_step(Step step, Mode mode, bool env_has_provider_key) {
  switch (step) {
    case Step::welcome:
      if (mode == Mode::current) return Step::launch;
      if (mode == Mode::update) return env_has_provider_key ? Step::download : Step::api_keys;
      return Step::license;
    case Step::license:
      return Step::api_keys;
    case Step::api_keys:
      return Step::download;
    case Step::download:
      return Step::extract;
    case Step::extract:
    case Step::launch:
      return Step::launch;
  }
  return Step::launch;
}

// The second action needs something installed. Running, it opens the studio; not running, it
// launches, but only when the version is current, since otherwise the update is the one thing
// offered.
WelcomeActions welcome_actions(Mode mode, bool running) {
  WelcomeActions a{};
  a.primary = mode == Mode::fresh    ? WelcomePrimary::install
              : mode == Mode::update ? WelcomePrimary::update
                                     : WelcomePrimary::reinstall;
  a.stops_first = running;
  a.secondary = running && mode != Mode::fresh ? WelcomeSecondary::open_studio
                : mode == Mode::current        ? WelcomeSecondary::launch
                                               : WelcomeSecondary::none;
  return a;
}

Step stop_step(Mode mode) {
  return mode == Mode::fresh ? Step::license : Step::welcome;
}

// Strictly newer, and false when the order is unknown, so the note appears only when the offered
// version is surely older.
bool older_offered(const std::optional<std::string>& installed, std::string_view available) {
  if (!installed) return false;
  const auto order = compare_versions(*installed, available);
  return order && *order > 0;
}

std::string older_offered_text(std::string_view installed, std::string_view available) {
  return "The server offers version " + std::string(available) +
         ", older than the installed version " + std::string(installed) + ".";
}

std::string_view welcome_primary_name(WelcomePrimary primary) {
  switch (primary) {
    case WelcomePrimary::install:
      return "install";
    case WelcomePrimary::update:
      return "update";
    case WelcomePrimary::reinstall:
      return "reinstall";
  }
  return "install";
}

std::string_view welcome_secondary_name(WelcomeSecondary secondary) {
  switch (secondary) {
    case WelcomeSecondary::none:
      return "";
    case WelcomeSecondary::open_studio:
      return "open-studio";
    case WelcomeSecondary::launch:
      return "launch";
  }
  return "";
}

std::string_view detection_failure_road_name(DetectionFailureRoad road) {
  switch (road) {
    case DetectionFailureRoad::ask:
      return "ask";
    case DetectionFailureRoad::fresh:
      return "fresh";
    case DetectionFailureRoad::fail:
      return "fail";
  }
  return "fail";
}

// Judges by the wording of the error, so these beginnings must stay in step with the messages the
// manifest fetch produces. An error that matches nothing here counts as one where continuing may
// help.
bool continuing_can_help(std::string_view error) {
  for (std::string_view refused :
       {"Manifest signature invalid:", "Manifest signed by an unknown key:",
        "Manifest is older than one already accepted:"})
    if (error.starts_with(refused)) return false;
  // The word may stand anywhere in the text, but the error must also begin with "Manifest", so
  // another error that mentions a certificate does not match.
  return !(error.starts_with("Manifest") && error.find("certificate") != std::string_view::npos);
}

// The order is the rule: an error that continuing cannot help fails even with `continue_anyway`,
// and `continue_anyway` spares the question even where one could be asked.
DetectionFailureRoad after_detection_failure(bool can_ask, bool continue_anyway, bool can_help) {
  if (!can_help) return DetectionFailureRoad::fail;
  if (continue_anyway) return DetectionFailureRoad::fresh;
  return can_ask ? DetectionFailureRoad::ask : DetectionFailureRoad::fail;
}

std::string_view detection_failure_heading(bool nothing_installed) {
  return nothing_installed ? kNothingToUpdateFailed : kDetectionFailed;
}

std::string_view missing_key_road_name(MissingKeyRoad road) {
  switch (road) {
    case MissingKeyRoad::ask:
      return "ask";
    case MissingKeyRoad::without_key:
      return "without-key";
    case MissingKeyRoad::fail:
      return "fail";
  }
  return "fail";
}

// `skip_key` wins over asking, so a run told to go without a key does not stop for one on a
// terminal.
MissingKeyRoad on_missing_key(bool can_ask, bool skip_key) {
  if (skip_key) return MissingKeyRoad::without_key;
  return can_ask ? MissingKeyRoad::ask : MissingKeyRoad::fail;
}

std::string_view rolled_back_road_name(RolledBackRoad road) {
  switch (road) {
    case RolledBackRoad::go:
      return "go";
    case RolledBackRoad::ask:
      return "ask";
    case RolledBackRoad::skip:
      return "skip";
  }
  return "go";
}

// Versions are matched here as exact text, not with compare_versions, which would take "1.4.2-rc1"
// and "1.4.2" for the same release and hold back the second after the first was rolled back.
RolledBackRoad rolled_back_road(Mode mode, std::string_view offered,
                                const std::optional<std::string>& rolled_back_from, bool can_ask,
                                bool take_anyway) {
  // The very version that failed: a newer release has another version and goes on.
  if (mode != Mode::update || !rolled_back_from || *rolled_back_from != offered)
    return RolledBackRoad::go;
  if (take_anyway) return RolledBackRoad::go;
  return can_ask ? RolledBackRoad::ask : RolledBackRoad::skip;
}

std::string rolled_back_note(std::string_view version) {
  return "Version " + std::string(version) + " was rolled back here before.";
}

// Walks next_step from welcome and reports whether the key step is on the way, so it cannot drift
// from the real order. It is true for fresh, and for an update without a key in the environment
// file; an update with one goes download, extract, launch, and current goes straight to launch.
// The loop ends because every path reaches launch.
bool given_key_at_key_step(Mode mode, bool env_has_provider_key) {
  for (Step s = Step::welcome; s != Step::launch;) {
    s = next_step(s, mode, env_has_provider_key);
    if (s == Step::api_keys) return true;
  }
  return false;
}

// Only the very end of the URL is looked at. No ending in the list is the tail of another, so
// their order does not matter.
std::string_view archive_extension(std::string_view url) {
  for (std::string_view ext : {".zip", ".tar.zst", ".tzst", ".tgz"})
    if (url.ends_with(ext)) return ext;
  return ".tar.gz";
}

// Builds a name such as velmar-studio-linux-x64-0123456789ab.tar.gz in `temp_dir`. Twelve digits
// of the checksum tie the file to its contents, so a partial download of another release gets a
// different name.
std::optional<std::string> download_target_path(std::string_view temp_dir,
                                                std::string_view platform, std::string_view url,
                                                std::string_view digest) {
  // The length is checked first because a shorter digest would quietly give a shorter name. The
  // hex check keeps slashes and dots from the manifest's digest out of the path. Characters past
  // the twelfth are not looked at here.
  if (digest.size() < 12) return std::nullopt;
  for (char c : digest.substr(0, 12))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::string path(temp_dir);
  path += "/velmar-studio-";
  path += platform;
  path += '-';
  path += digest.substr(0, 12);
  path += archive_extension(url);
  return path;
}

std::string invalid_digest_text(std::string_view platform) {
  return "The release manifest has an invalid checksum for platform: " + std::string(platform);
}

bool fetches_changed_files(Mode mode, const commands::PlatformEntry& entry) {
  return mode == Mode::update && entry.delta.has_value();
}

std::string no_entry_text(std::string_view platform) {
  return "No download available for platform: " + std::string(platform);
}

std::string_view refetch_name(Refetch decision) {
  switch (decision) {
    case Refetch::go:
      return "go";
    case Refetch::older_than_shown:
      return "older-than-shown";
    case Refetch::older_than_installed:
      return "older-than-installed";
  }
  return "go";
}

// Compares the manifest fetched again with what the user was shown and with what is installed. The
// shown version is checked first and names the reason when both apply: shown 2.0.0, installed
// 1.5.0, fetched 1.4.0 gives older_than_shown. An empty `shown` skips that check, and an unknown
// order does not refuse.
Refetch refetch_decision(const std::optional<std::string>& installed, std::string_view shown,
                         std::string_view fetched) {
  auto older = [&](std::string_view than) {
    const auto c = compare_versions(fetched, than);
    return c && *c < 0;
  };
  if (!shown.empty() && older(shown)) return Refetch::older_than_shown;
  if (installed && older(*installed)) return Refetch::older_than_installed;
  return Refetch::go;
}

// Meant for a refusal: any decision other than older_than_shown gets the wording about the
// installed version, `go` included.
std::string refetch_refusal_text(Refetch decision, const std::optional<std::string>& installed,
                                 std::string_view shown, std::string_view fetched) {
  const std::string again = " Start again to look for the latest release.";
  if (decision == Refetch::older_than_shown)
    return "The download server now offers version " + std::string(fetched) +
           ", older than version " + std::string(shown) + " found when the installer started." +
           again;
  return "Version " + std::string(fetched) + " is older than the installed version " +
         installed.value_or("") + ", so it is not installed over it." + again;
}

namespace {

// Removes the prefix only when it is there in full; otherwise `s` stays as it was, so callers can
// try one prefix after another.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// \s of the page's regular expressions, for the ASCII blanks error texts hold.
void skip_space(std::string_view& s) {
  while (!s.empty() && text::ascii_space(s.front())) s.remove_prefix(1);
}

}  // namespace

// Strips the outer wrapping first and the inner one second, then translates what is left.
// "Download failed after 3 attempts: HTTP request failed: builder error" ends as the sentence
// about not connecting.
std::string clean_download_error(std::string_view text) {
  std::string_view s = text;
  // "Download failed after\s*\d+\s*attempts:\s*", all or nothing.
  std::string_view t = s;
  // Works on the copy `t` and hands it to `s` only after the whole pattern has matched, so
  // "Download failed after many attempts: x" comes back unchanged.
  if (take(t, "Download failed after")) {
    skip_space(t);
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits > 0) {
      t.remove_prefix(digits);
      skip_space(t);
      if (take(t, "attempts:")) {
        skip_space(t);
        s = t;
      }
    }
  }
  if (take(s, "HTTP request failed:")) skip_space(s);
  if (s == "builder error") return "Could not connect to the download server.";
  return std::string(s);
}

// The result is not capped: more bytes than `total` gives more than 100.
int progress_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  // In integers, halves upward, with no overflow for any size a file can have.
  __extension__ typedef unsigned __int128 Wide;
  // Adding half the divisor before dividing rounds to the nearest whole: 1 of 8 is (200 + 8) / 16
  // = 13 for 12.5 percent, and 1 of 3 is 203 / 6 = 33.
  return static_cast<int>((Wide{downloaded} * 200 + total) / (Wide{total} * 2));
}

std::string retry_notice(std::uint32_t attempt, std::uint32_t max, std::uint64_t delay_secs) {
  return "Retry " + std::to_string(attempt) + " of " + std::to_string(max) + " in " +
         std::to_string(delay_secs) + " s";
}

// Most events set the stage whatever it was before; a snapshot or the soft deadline may leave it
// alone. The visitor has to accept every kind of event, so a new kind without a case here does not
// compile.
Stage next_stage(Stage stage, const commands::HealthEvent& record) {
  namespace h = commands::health;
  return std::visit(Overload{
                        [](const h::Connecting&) { return Stage::connecting; },
                        [](const h::Connected&) { return Stage::waiting; },
                        [&](const h::Snapshot& s) {
                          // Shutting down outranks healthy. A snapshot that is neither keeps the
                          // stage, so one arriving after ready does not take ready back.
                          if (s.snapshot.shutting_down) return Stage::shutting_down;
                          return s.snapshot.all_healthy ? Stage::ready : stage;
                        },
                        [&](const h::SoftDeadline&) {
                          // Only plain waiting becomes a long wait; a soft deadline that arrives
                          // after ready or timeout changes nothing.
                          return stage == Stage::waiting ? Stage::long_wait : stage;
                        },
                        [](const h::Timeout&) { return Stage::timeout; },
                        [](const h::Unreachable&) { return Stage::unreachable; },
                        [](const h::ShuttingDown&) { return Stage::shutting_down; },
                    },
                    record);
}

// Offers something only at the timeout. One failed service means exit, wherever it stands in the
// list, so a healthy playground is just remembered until all have been seen.
TimeoutOffer timeout_offer(Stage stage, const std::vector<commands::ServiceStatus>& services) {
  if (stage != Stage::timeout) return TimeoutOffer::none;
  bool playground = false;
  for (const auto& s : services) {
    if (s.status == "failed") return TimeoutOffer::exit;
    playground = playground || (s.name == "playground" && s.status == "healthy");
  }
  return playground ? TimeoutOffer::open_anyway : TimeoutOffer::none;
}

bool can_extend_wait(std::uint32_t extensions) {
  return extensions < kMaxExtensions;
}

std::string_view failed_service_road_name(FailedServiceRoad road) {
  return road == FailedServiceRoad::grace ? "grace" : "wait";
}

// The grace road needs both a run that cannot ask and a rollback requested on failure; otherwise
// the wait goes on.
FailedServiceRoad on_failed_service(bool can_ask, bool rollback_on_failure) {
  return !can_ask && rollback_on_failure ? FailedServiceRoad::grace : FailedServiceRoad::wait;
}

bool any_failed(const std::vector<commands::ServiceStatus>& services) {
  return std::ranges::any_of(services, [](const auto& s) { return s.status == "failed"; });
}

std::string service_display_name(std::string_view name) {
  // The count is part of the type and has to change with the list. A service that is not listed
  // keeps its own name.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames{{
      {"nats-server", "Message bus"},
      {"velmar", "Velmar daemon"},
      {"link", "Authentication"},
      {"webhook-tunnel", "Webhook tunnel"},
      {"playground", "Studio UI"},
  }};
  for (auto [from, to] : kNames)
    if (from == name) return std::string(to);
  return std::string(name);
}

}  // namespace velmar::terminal
