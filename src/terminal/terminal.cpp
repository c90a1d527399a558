#include "terminal/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stop_token>

#include "bridge/call_log.hpp"
#include "bridge/identity.hpp"
#include "support/install_lock.hpp"
#include "support/json.hpp"
#include "support/minisign.hpp"
#include "support/stop_signals.hpp"
#include "support/text.hpp"
#include "terminal/calls.hpp"
#include "terminal/console.hpp"
#include "terminal/options.hpp"
#include "terminal/road.hpp"

namespace velmar::terminal {

namespace {

// Ctrl-C, SIGTERM and SIGHUP become a stop request that every running command honours, the
// orderly stop of a closed window. While a question waits for the user nothing is under way,
// so the run ends at once, with the terminal's echo back and the line saying what was kept.
class SignalStop {
 public:
  // `json`: the run's result is one JSON object on standard output, even when it ends here.
  explicit SignalStop(bool json)
      : watcher_([this, json](int sig) {
          int none = 0;
          if (!signal_.compare_exchange_strong(none, sig)) return;  // already stopping
          if (g_asking) {
            restore_terminal();
            const std::string note = stop_note();
            const std::string line = "\n" + note + "\n";
            (void)!write(STDERR_FILENO, line.data(), line.size());
            if (json) {
              const std::string result =
                  json::dump(Json{{"result", "interrupted"},
                                  {"error", note},
                                  {"exit_status", stop_signals::exit_status(sig)}}) +
                  "\n";
              (void)!write(STDOUT_FILENO, result.data(), result.size());
            }
            _exit(stop_signals::exit_status(sig));
          }
          source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }
  // The signal that stopped the run; 0 for none.
  int signal() const { return signal_; }

 private:
  std::stop_source source_;
  std::atomic<int> signal_{0};
  stop_signals::Watcher watcher_;  // last: it calls into the members above
};

// Whether the run may change the installation, and so holds the per-user lock: the install
// and the uninstall (of something there: nothing is made where nothing was installed), never
// the check.
bool changes_installation(const Options& options) {
  if (options.action == Options::Action::headless || options.action == Options::Action::rollback)
    return true;
  if (options.action != Options::Action::uninstall) return false;
  auto path = install_lock::lock_path();
  std::error_code ec;
  return path && std::filesystem::exists(path->parent_path(), ec);
}

// Holds the per-user installer lock for the rest of the run. On a terminal a busy lock is
// waited for; unattended the run ends. None when held, else the exit status (and the
// report's error).
std::optional<int> hold_install_lock(const Options& options, Console& console, std::stop_token stop,
                                     Json& report) {
  auto refused = [&](const std::string& line, int status) {
    console.warn(line);
    report["error"] = line;
    return status;
  };
  auto path = install_lock::lock_path();
  if (!path) return refused("Could not take the installer lock: " + path.error(), kExitFailed);
  auto tried = install_lock::try_lock(*path);
  if (!tried) return refused(tried.error(), kExitFailed);
  if (auto* lock = std::get_if<install_lock::Lock>(&*tried)) {
    install_lock::keep(std::move(*lock), *path);
    return std::nullopt;
  }
  const auto& busy = std::get<install_lock::Busy>(*tried);
  if (options.yes || !console.interactive())
    return refused(install_lock::busy_text(busy) + ". Run this again once it has finished.",
                   kExitFailed);
  auto waited = install_lock::wait_lock(*path, stop, [&](const install_lock::Busy& b) {
    console.say(install_lock::busy_text(b) + "; waiting for it to finish (Ctrl-C to stop)…");
  });
  if (!waited) return refused(waited.error(), kExitFailed);
  if (!*waited) return refused(stop_note(), kExitInterrupted);
  install_lock::keep(std::move(**waited), *path);
  return std::nullopt;
}

// The automated tests shorten the health wait's soft and hard deadlines, as they do in the
// window: "SOFT_MS,HARD_MS" in VELMAR_AUTOMATION_HEALTH_DEADLINES_MS, read only with
// --automation, so that no user's run can change them.
void apply_automation_deadlines(Calls& calls, RoadLimits& road) {
  // And the grace of a service that reports failed: VELMAR_AUTOMATION_FAILED_GRACE_MS.
  if (const char* grace = std::getenv("VELMAR_AUTOMATION_FAILED_GRACE_MS")) {
    long long ms = 0;
    char rest = 0;
    if (std::sscanf(grace, "%lld%c", &ms, &rest) == 1 && ms >= 0)
      road.failed_grace = std::chrono::milliseconds(ms);
  }
  const char* text = std::getenv("VELMAR_AUTOMATION_HEALTH_DEADLINES_MS");
  long long soft = 0, hard = 0;
  char rest = 0;
  if (text == nullptr || std::sscanf(text, "%lld,%lld%c", &soft, &hard, &rest) != 2 || soft <= 0 ||
      hard < soft)
    return;
  commands::WaitLimits limits;
  limits.soft_deadline = std::chrono::milliseconds(soft);
  limits.hard_deadline = std::chrono::milliseconds(hard);
  calls.set_wait_limits(limits);
}

// "velmar-installer 0.1.0" and the ids of the keys release manifests must be signed with, as
// minisign prints them; "unsigned" for a build that checks no signature.
std::string version_text() {
  std::string keys;
  for (const auto& line : minisign::release_keys()) {
    auto key = minisign::parse_public_key(line);
    keys += (keys.empty() ? "" : ", ") + (key ? minisign::key_id_text(key->id) : "(unreadable)");
  }
  return "velmar-installer " + std::string(identity::kVersion) + "\nRelease manifests: " +
         (keys.empty() ? "unsigned (no signature is checked)" : "signed by " + keys) + "\n";
}

// Ends a run with --json: the report as one object, which always says its result and its
// error (null when there is none), so that a script reads every run the same way.
void print_report(Json& report, int status) {
  if (!report.contains("result")) report["result"] = status == kExitDone ? "done" : "failed";
  if (!report.contains("error")) report["error"] = nullptr;
  report["exit_status"] = status;
  std::cout << json::dump(report) << "\n" << std::flush;
}

// A run refused before it started (exit 2): the message, and with --json its report.
int refuse_usage(const std::string& text, bool json) {
  std::cerr << "velmar-installer: " << text << "\n";
  if (json) {
    Json report{{"result", "failed"}, {"error", text}};
    print_report(report, kExitUsage);
  }
  return kExitUsage;
}

}  // namespace

std::optional<int> dispatch(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    // The text may quote an argument: shown as text, never as terminal controls.
    std::cerr << "velmar-installer: " << text::escape_controls(error->text) << "\n\n"
              << usage_text();
    if (error->json) {
      Json report{{"result", "failed"}, {"error", error->text}};
      print_report(report, kExitUsage);
    }
    return kExitUsage;
  }
  const auto& options = std::get<Options>(parsed);
  switch (options.action) {
    case Options::Action::window:
      return std::nullopt;
    case Options::Action::help:
      std::cout << usage_text();
      return kExitDone;
    case Options::Action::version:
      std::cout << version_text();
      return kExitDone;
    case Options::Action::license:
      std::cout << license_text();
      return kExitDone;
    case Options::Action::headless:
    case Options::Action::uninstall:
    case Options::Action::rollback:
    case Options::Action::check:
      break;
  }
  // Output that nobody reads any more (`| head`) must not end the work half-way: a failed
  // write is dropped, the installer's log still records every call.
  signal(SIGPIPE, SIG_IGN);
  Console console(options.json);
  // Asked for before anything is fetched: an unattended run must not stop halfway on a question.
  if (options.action == Options::Action::headless && !options.yes && !console.interactive())
    return refuse_usage(
        "--headless without a terminal needs --yes (it accepts the licence agreement; "
        "velmar-installer --license prints it)",
        options.json);
  if (options.action == Options::Action::rollback && !options.yes && !console.interactive())
    return refuse_usage("--rollback without a terminal needs --yes", options.json);
  SignalStop signals(options.json);
  set_stop_note("Stopped. Nothing was changed.");
  // A check changes nothing, not even the log; an uninstall would only write into what it
  // removes, or make ~/.velmar where nothing was installed. A rollback's log is the installation's.
  const bool logged =
      options.action == Options::Action::headless || options.action == Options::Action::rollback;
  Json report = Json::object();
  int status = kExitDone;
  RoadLimits road_limits;
  if (auto busy = changes_installation(options)
                      ? hold_install_lock(options, console, signals.token(), report)
                      : std::nullopt) {
    status = *busy;
    report["result"] = status == kExitInterrupted ? "interrupted" : "busy";
  } else {
    Calls calls(logged ? bridge::installer_call_log() : nullptr, signals.token());
    if (options.automation) apply_automation_deadlines(calls, road_limits);
    status = options.action == Options::Action::headless
                 ? run_road(options, calls, console, report, road_limits)
             : options.action == Options::Action::check ? run_check(calls, console, report)
             : options.action == Options::Action::rollback
                 ? run_rollback(options, calls, console, report)
                 : run_uninstall(options, calls, console, report);
  }
  if (int sig = signals.signal(); sig != 0 && status != kExitDone) {
    if (status != kExitInterrupted) {
      console.warn(stop_note());
      report["error"] = stop_note();
    }
    status = stop_signals::exit_status(sig);
    report["result"] = "interrupted";
  }
  if (options.json) print_report(report, status);
  return status;
}

}  // namespace velmar::terminal
