#include "terminal/options.hpp"

#include <string_view>

#include "terminal/providers.hpp"

namespace velmar::terminal {

namespace {

// Refused whichever of the two comes first.
constexpr std::string_view kCheckAlone =
    "--check changes nothing: it cannot be used with --headless, --uninstall or --rollback";

std::variant<Options, UsageError> read_options(int argc, char** argv) {
  Options o;
  bool terminal_flags = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The window's development options, read by the window itself.
    if (arg == "--invoke") return Options{};
    if (arg == "--automation") {
      o.automation = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      o.action = Options::Action::help;
      return o;
    }
    if (arg == "--version" || arg == "-V") {
      o.action = Options::Action::version;
      return o;
    }
    if (arg == "--headless" || arg == "--uninstall" || arg == "--rollback") {
      const auto action = arg == "--headless"    ? Options::Action::headless
                          : arg == "--uninstall" ? Options::Action::uninstall
                                                 : Options::Action::rollback;
      if (o.action == Options::Action::check) return UsageError{std::string(kCheckAlone)};
      if (o.action != Options::Action::window && o.action != action)
        return UsageError{"--headless, --uninstall and --rollback cannot be used together"};
      o.action = action;
    } else if (arg == "--rollback-on-failure") {
      o.rollback_on_failure = true;
      terminal_flags = true;
    } else if (arg == "--continue-anyway") {
      o.continue_anyway = true;
      terminal_flags = true;
    } else if (arg == "--reinstall") {
      o.reinstall = true;
      terminal_flags = true;
    } else if (arg == "--check") {
      if (o.action == Options::Action::headless || o.action == Options::Action::uninstall ||
          o.action == Options::Action::rollback)
        return UsageError{std::string(kCheckAlone)};
      o.action = Options::Action::check;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--license") {
      o.action = Options::Action::license;
      return o;
    } else if (arg == "--yes" || arg == "-y") {
      o.yes = true;
    } else if (arg == "--skip-key") {
      o.skip_key = true;
      terminal_flags = true;
    } else if (arg == "--update-only") {
      o.update_only = true;
      terminal_flags = true;
    } else if (arg == "--no-launch") {
      o.no_launch = true;
      terminal_flags = true;
    } else if (arg == "--purge") {
      o.purge = true;
    } else if (arg == "--provider" || arg.starts_with("--provider=")) {
      std::string_view name;
      if (arg == "--provider") {
        if (i + 1 >= argc) return UsageError{"--provider needs a name: " + provider_names()};
        name = argv[++i];
      } else {
        name = arg.substr(std::string_view("--provider=").size());
      }
      if (!is_provider(name))
        return UsageError{"unknown provider \"" + std::string(name) + "\": use " +
                          provider_names()};
      o.provider = std::string(name);
      terminal_flags = true;
    } else {
      return UsageError{"unknown option: " + std::string(arg)};
    }
  }
  if (o.provider && o.skip_key)
    return UsageError{"--provider and --skip-key cannot be used together"};
  if (o.purge && o.action != Options::Action::uninstall)
    return UsageError{"--purge belongs to --uninstall"};
  if (terminal_flags && o.action != Options::Action::headless)
    return UsageError{
        "--provider, --skip-key, --update-only, --no-launch, --rollback-on-failure, "
        "--continue-anyway and --reinstall belong to --headless"};
  if (o.yes && o.action != Options::Action::headless && o.action != Options::Action::uninstall &&
      o.action != Options::Action::rollback)
    return UsageError{"--yes belongs to --headless, --uninstall or --rollback"};
  if (o.json && o.action != Options::Action::headless && o.action != Options::Action::uninstall &&
      o.action != Options::Action::check && o.action != Options::Action::rollback)
    return UsageError{"--json belongs to --check, --headless, --uninstall or --rollback"};
  return o;
}

}  // namespace

std::variant<Options, UsageError> parse_options(int argc, char** argv) {
  auto parsed = read_options(argc, argv);
  if (auto* error = std::get_if<UsageError>(&parsed))
    for (int i = 1; i < argc; ++i)
      error->json = error->json || std::string_view(argv[i]) == "--json";
  return parsed;
}

std::string usage_text() {
  return R"(Usage: velmar-installer [OPTION]...
Installs, updates and starts Velmar Studio. Without options it opens the installer's window.

  --headless          install or update in this terminal, without a window
    -y, --yes         accept the licence agreement and go on without questions
                      (needed when standard input is not a terminal)
    --provider NAME   AI provider for the key in VELMAR_API_KEY:
                      )" +
         provider_names() + R"(
    --skip-key        install without an API key (set one later)
    --update-only     only update an existing installation; do nothing otherwise
    --no-launch       stop after installing; do not start Studio
    --rollback-on-failure
                      when the updated Studio does not become healthy (or a service
                      reports failed and does not recover within 20 s), go back to the
                      version the update replaced, start it and exit with 1
    --continue-anyway when the installation or the release cannot be checked, go on
                      with a fresh installation (on a terminal this is asked)
    --reinstall       when Studio is up to date, download and install it again (stopping
                      it if it runs) instead of only starting it (on a terminal: asked);
                      also takes a version rolled back here before, which runs without
                      questions otherwise skip until a newer release comes
  --uninstall         remove Velmar Studio (asks first; --yes to go on without asking)
    --purge           also remove .env, velmar.yml and its backups, and what
                      earlier uninstalls kept (else kept in ~/.velmar/kept-DATE/);
                      the previous version kept to go back to is removed either way
  --rollback          go back to the version the last update replaced (kept in
                      ~/.velmar/previous), keeping your current .env and velmar.yml,
                      and start it (asks first; --yes to go on without asking)
  --check             change nothing; say the installed and available versions,
                      whether an update is due and whether Studio runs
  --json              with --check, --headless, --uninstall or --rollback: the result
                      as one JSON object on standard output (also for a usage error),
                      messages on standard error
  --license           print the licence agreement
  -h, --help          print this help
  -V, --version       print the installer's version and the keys it trusts for
                      release manifests

Environment:
  VELMAR_API_KEY                       the API key for --provider (never pass it as an argument)
  NO_COLOR                             plain progress lines instead of a redrawn bar
  PAGER                                shows the licence agreement (else less)
  HOME, TMPDIR                         where Studio is installed (~/.velmar/local), where the
                                       release is downloaded
  HTTPS_PROXY, https_proxy, NO_PROXY   proxies for the download
  VELMAR_EXTRA_CA_CERTS                a PEM file of roots trusted besides the built-in
                                       ones (a network that inspects TLS)
  VELMAR_MANIFEST_URL_OVERRIDE         another release manifest (staging, tests)
  VELMAR_LAUNCHER_HEALTH_URL_OVERRIDE  another health stream for the launch wait
  VELMAR_LAUNCHER_HOME                 where the agent SDK's Python lives (else ~/.velmar/local)

One installer at a time: a second run names the first one's pid, waits for it on a
terminal and ends with 1 otherwise.

Exit status: 0 done, 1 failed, 2 usage error; 130, 143, 129 stopped by Ctrl-C, SIGTERM,
SIGHUP (in order: the previous installation is put back, and the last line says what was
kept).
  --check: 0 up to date, 10 a newer release is available (or Studio is not
  installed), 1 the check failed.

--json members: "result" (installed, updated, reinstalled, up-to-date, not-installed,
update-available, skipped-rolled-back, rolled-back, removed, failed, cancelled,
interrupted, busy ...), "exit_status", "error" (null on success), "installed_version"
(as found; after a rollback the version put back), "available_version",
"update_available" (--check), "studio_running", "version" and "url" (--headless),
"skipped_version" (a version rolled back here before, which runs without questions
skip), "rolled_back_from" and "failed_version" (a rollback).
)";
}

}  // namespace velmar::terminal
