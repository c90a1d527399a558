#pragma once
// The wizard's decisions, made exactly as the page makes them, so that a run in the terminal
// takes the road a run in the window would. page/tests/decisions.cases.json holds the cases
// both sides are tested against.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/fetch_manifest.hpp"
#include "commands/wait_health.hpp"

namespace velmar::terminal {

enum class Mode { fresh, update, current };
enum class Step { welcome, license, api_keys, download, extract, launch };
enum class Stage {
  idle,
  connecting,
  waiting,
  long_wait,
  timeout,
  ready,
  unreachable,
  shutting_down
};
enum class TimeoutOffer { none, exit, open_anyway };

std::string_view mode_name(Mode mode);
std::string_view step_name(Step step);
std::string_view stage_name(Stage stage);

// Major, minor and patch as the page's parseVersion reads them; none for a piece without
// leading digits.
std::vector<std::optional<double>> parse_version(std::string_view v);
// The sign of a - b (-1, 0, 1), or none when the deciding piece is not a number.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// No marker: fresh. A marker without the launcher it stands for: an installation to repair,
// the update road. Otherwise current unless the installed version is older or unreadable.
Mode decide_mode(const std::optional<std::string>& installed, std::string_view available,
                 bool launcher_installed);
Step next_step(Step step, Mode mode, bool env_has_provider_key);

// Where the road forks, what the window offers (its Welcome buttons, "Continue Anyway",
// "Set API key"). The terminal asks where it can; unattended it goes on only where an option
// says so, and otherwise ends naming that option.
enum class WelcomePrimary { install, update, reinstall };
// "Open Studio" only gives the address: nothing is started or checked, so nothing is called
// ready. "Launch Studio" starts it and follows its health.
enum class WelcomeSecondary { none, open_studio, launch };
struct WelcomeActions {
  WelcomePrimary primary;
  bool stops_first;  // a running Studio is stopped before the primary action goes on
  WelcomeSecondary secondary;
};
WelcomeActions welcome_actions(Mode mode, bool running);
// The step at whose end a running Studio is stopped: the Welcome step's action, except on a
// fresh installation, where the licence agreement is asked first (refusing it must leave
// Studio running).
Step stop_step(Mode mode);
// An installation up to date although the server offers an older release: said, not called
// "up to date" with the server's version.
bool older_offered(const std::optional<std::string>& installed, std::string_view available);
std::string older_offered_text(std::string_view installed, std::string_view available);
std::string_view welcome_primary_name(WelcomePrimary primary);
std::string_view welcome_secondary_name(WelcomeSecondary secondary);

enum class DetectionFailureRoad { ask, fresh, fail };
std::string_view detection_failure_road_name(DetectionFailureRoad road);
// Whether going on afresh can help after detection failed with `error`: not when the release
// server's answer cannot be trusted (the manifest's signature, the server's certificate).
// The download step would meet the same refusal, after the licence and the key were asked
// for and the key written.
bool continuing_can_help(std::string_view error);
DetectionFailureRoad after_detection_failure(bool can_ask, bool continue_anyway, bool can_help);
// What going on after a failed detection starts: nothing is known of the machine or release.
inline constexpr Mode kContinueAnywayMode = Mode::fresh;
// The failure's heading: "updates" only where something is installed to be updated (the
// marker was read and there is none: `nothing_installed`).
std::string_view detection_failure_heading(bool nothing_installed);
inline constexpr std::string_view kDetectionFailed = "Could not check for updates";
inline constexpr std::string_view kNothingToUpdateFailed = "Could not find the release to install";
inline constexpr std::string_view kContinueFresh = "You can continue with a fresh installation.";
inline constexpr std::string_view kCannotContinue =
    "A fresh installation would stop at the same point: the release server's answer cannot be "
    "trusted.";

enum class MissingKeyRoad { ask, without_key, fail };
std::string_view missing_key_road_name(MissingKeyRoad road);
MissingKeyRoad on_missing_key(bool can_ask, bool skip_key);
inline constexpr std::string_view kKeyMissing = "API key missing";
inline constexpr std::string_view kKeyMissingText =
    "Velmar Studio needs an AI provider API key before it can start. We didn't find one in "
    "~/.velmar/local/.env.";

// An update to the version that was rolled back here before (the note the rollback left):
// "go" takes the ordinary road (no such note, another version offered, or the version taken
// anyway with --reinstall); "ask" offers it to the person with the note, whose answer decides
// (the window's Welcome, the terminal with questions); "skip" leaves the installation as it
// is, since an unattended run would stop Studio, install it and go back once more, on every
// run, until a newer release comes.
enum class RolledBackRoad { go, ask, skip };
std::string_view rolled_back_road_name(RolledBackRoad road);
RolledBackRoad rolled_back_road(Mode mode, std::string_view offered,
                                const std::optional<std::string>& rolled_back_from, bool can_ask,
                                bool take_anyway);
// A skipped update leaves the installation as it is: the road of one that is up to date.
inline constexpr Mode kSkippedRolledBackMode = Mode::current;
// "Version {version} was rolled back here before.", as the Welcome screen says it.
std::string rolled_back_note(std::string_view version);

// A key given without a question (--provider with VELMAR_API_KEY) is taken at the key step
// where the road has one; where it has none, it is written at once after the Welcome step.
bool given_key_at_key_step(Mode mode, bool env_has_provider_key);

// ".zip", ".tar.zst", ".tzst", ".tgz" from the end of the URL, else ".tar.gz".
std::string_view archive_extension(std::string_view url);
// "{temp}/velmar-studio-{platform}-{first 12 of digest}{ext}"; none when the digest does not
// begin with twelve hexadecimal digits (such a digest could name a path elsewhere).
std::optional<std::string> download_target_path(std::string_view temp_dir,
                                                std::string_view platform, std::string_view url,
                                                std::string_view digest);
std::string invalid_digest_text(std::string_view platform);
// The update road fetches only the changed files when the entry names an index and a pack;
// every other road, and an update that gives that up, takes the archive.
bool fetches_changed_files(Mode mode, const commands::PlatformEntry& entry);

// The download screen's failure views: the headings of its two boxes and its own texts.
inline constexpr std::string_view kDownloadFailed = "Download failed";
inline constexpr std::string_view kUnresolved = "Could not resolve download";
// The same manifest gives the same checksum: a second download helps only when the file was
// damaged on its way.
inline constexpr std::string_view kChecksumMismatch =
    "Downloaded file does not match the checksum in the release manifest: either the release or "
    "its manifest on the server is wrong, or the file was damaged on its way. Downloading again "
    "helps only in the last case.";
inline constexpr std::string_view kUnsupported =
    "This OS/architecture is not supported by Velmar Studio.";
std::string no_entry_text(std::string_view platform);
inline constexpr std::string_view kOlder = "Older release offered";
// The manifest fetched again for the download: go on, or refuse a version older than the one
// shown at the start or than the installed one. A version that does not compare goes on.
enum class Refetch { go, older_than_shown, older_than_installed };
std::string_view refetch_name(Refetch decision);
Refetch refetch_decision(const std::optional<std::string>& installed, std::string_view shown,
                         std::string_view fetched);
// The text of a refusal, as the window shows it.
std::string refetch_refusal_text(Refetch decision, const std::optional<std::string>& installed,
                                 std::string_view shown, std::string_view fetched);
std::string clean_download_error(std::string_view text);

int progress_percent(std::uint64_t downloaded, std::uint64_t total);
std::string retry_notice(std::uint32_t attempt, std::uint32_t max, std::uint64_t delay_secs);

inline constexpr std::uint32_t kMaxExtensions = 2;
Stage next_stage(Stage stage, const commands::HealthEvent& record);
TimeoutOffer timeout_offer(Stage stage, const std::vector<commands::ServiceStatus>& services);
bool can_extend_wait(std::uint32_t extensions);

// A service that reports "failed" while the others start: "wait" follows the health wait to
// its end (a person decides at the time-out, as in the window); "grace" ends the wait as a
// failure once the service has stayed failed for kFailedGrace, so that an unattended run
// that goes back by itself (--rollback-on-failure) does not wait out the whole time-out.
enum class FailedServiceRoad { wait, grace };
std::string_view failed_service_road_name(FailedServiceRoad road);
FailedServiceRoad on_failed_service(bool can_ask, bool rollback_on_failure);
inline constexpr std::chrono::seconds kFailedGrace{20};
bool any_failed(const std::vector<commands::ServiceStatus>& services);

std::string service_display_name(std::string_view name);

}  // namespace velmar::terminal
