#include "terminal/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <thread>

#include "bridge/call_log.hpp"
#include "bridge/identity.hpp"
#include "support/json.hpp"
#include "support/minisign.hpp"
#include "terminal/calls.hpp"
#include "terminal/console.hpp"
#include "terminal/options.hpp"
#include "terminal/road.hpp"

namespace velmar::terminal {

namespace {

// Ctrl-C (and SIGTERM, SIGHUP) becomes a stop request that every running command honours,
// the orderly stop of a closed window. While a question waits for the user nothing is under
// way, so the run ends at once. The signals are taken by one thread through sigwait, so no
// handler runs in the middle of a command.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // A private signal ends the watcher once the run is over.
    sigaddset(&set_, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] { watch(); });
  }
  ~SignalStop() {
    done_ = true;
    pthread_kill(watcher_.native_handle(), SIGUSR2);
    watcher_.join();
  }
  std::stop_token token() const { return source_.get_token(); }
  bool interrupted() const { return interrupted_; }

 private:
  void watch() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (done_) return;
      if (sig == SIGUSR2) continue;
      interrupted_ = true;
      if (g_asking) {
        restore_terminal();
        static constexpr char kLine[] = "\nStopped.\n";
        (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
        _exit(kExitInterrupted);
      }
      source_.request_stop();
    }
  }

  sigset_t set_{};
  std::stop_source source_;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

// The automated tests shorten the health wait's soft and hard deadlines, as they do in the
// window: "SOFT_MS,HARD_MS" in VELMAR_AUTOMATION_HEALTH_DEADLINES_MS, read only with
// --automation, so that no user's run can change them.
void apply_automation_deadlines(Calls& calls) {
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

}  // namespace

std::optional<int> dispatch(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    std::cerr << "velmar-installer: " << error->text << "\n\n" << usage_text();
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
  Console console(options.json);
  // Asked for before anything is fetched: an unattended run must not stop halfway on a question.
  if (options.action == Options::Action::headless && !options.yes && !console.interactive()) {
    std::cerr
        << "velmar-installer: --headless without a terminal needs --yes (it accepts the licence "
           "agreement; velmar-installer --license prints it)\n";
    if (options.json)
      std::cout << json::dump(Json{{"result", "failed"},
                                   {"exit_status", kExitUsage},
                                   {"error", "--headless without a terminal needs --yes"}})
                << "\n";
    return kExitUsage;
  }
  if (options.action == Options::Action::rollback && !options.yes && !console.interactive()) {
    std::cerr << "velmar-installer: --rollback without a terminal needs --yes\n";
    return kExitUsage;
  }
  SignalStop signals;
  // A check changes nothing, not even the log; an uninstall would only write into what it
  // removes, or make ~/.velmar where nothing was installed. A rollback's log is the installation's.
  const bool logged =
      options.action == Options::Action::headless || options.action == Options::Action::rollback;
  Calls calls(logged ? bridge::installer_call_log() : nullptr, signals.token());
  if (options.automation) apply_automation_deadlines(calls);
  Json report = Json::object();
  int status = options.action == Options::Action::headless
                   ? run_road(options, calls, console, report)
               : options.action == Options::Action::check ? run_check(calls, console, report)
               : options.action == Options::Action::rollback
                   ? run_rollback(options, calls, console, report)
                   : run_uninstall(options, calls, console, report);
  if (signals.interrupted() && status != kExitDone) {
    status = kExitInterrupted;
    report["result"] = "interrupted";
  }
  if (options.json) {
    report["exit_status"] = status;
    std::cout << json::dump(report) << "\n" << std::flush;
  }
  return status;
}

}  // namespace velmar::terminal
