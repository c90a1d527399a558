#include "bridge/cli.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "bridge/command_table.hpp"
#include "support/api_key.hpp"
#include "support/stop_signals.hpp"

namespace velmar::cli {

namespace {

class StdoutTransport final : public bridge::Transport {
 public:
  void post(std::string message) override {
    std::lock_guard lock(mutex_);
    message += '\n';
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// A key given on the command line is readable by every user in the process list, so a key
// argument of write_env_file may instead say where the key is: "-" for the first line of
// standard input, "$VELMAR_API_KEY" for that variable.
constexpr const char* kKeyArgs[] = {"anthropicKey", "openaiKey", "geminiKey", "groqKey"};
constexpr std::size_t kMaxKeyLine = 64 * 1024;

Result<void> resolve_key_sources(Json& args) {
  bool stdin_used = false;
  for (const char* name : kKeyArgs) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) continue;
    const auto& given = it->get_ref<const std::string&>();
    if (given == "-") {
      if (stdin_used) return fail("only one key can be read from standard input");
      stdin_used = true;
      std::string line;
      for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) {
        if (line.size() == kMaxKeyLine) return fail("the key on standard input is too long");
        line += static_cast<char>(c);
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      *it = line;
    } else if (given == std::string("$") + api_key::kVariable) {
      const auto& key = api_key::taken();
      if (!key) return fail(std::string(api_key::kVariable) + " is not set");
      *it = *key;
    }
  }
  return {};
}

}  // namespace

int run_invoke(std::string_view command, std::string_view args_json, facilities::LaunchUri launch) {
  // Deep nesting is refused before a tree is built: copying one recurses once per level.
  // Read key-ordered, then copied in one pass: linear for an object of any size.
  Json args = json::within_depth(args_json)
                  ? Json(json::Doc::parse(args_json.begin(), args_json.end(), nullptr, false))
                  : Json(Json::value_t::discarded);
  if (!args.is_object()) {
    std::cerr << "velmar-installer: --invoke arguments must be one JSON object\n";
    return 2;
  }
  if (command == "write_env_file") {
    if (auto resolved = resolve_key_sources(args); !resolved) {
      std::cerr << "velmar-installer: " << resolved.error() << "\n";
      return 2;
    }
  }
  auto commands = command_table();
  for (auto& facility : facilities::facility_table(std::move(launch)))
    commands.push_back(std::move(facility));

  bridge::Dispatcher dispatcher(std::make_shared<StdoutTransport>(), std::move(commands),
                                /*deliver_all_events=*/true);
  int status = 2;
  dispatcher.on_settled = [&](std::int64_t, bridge::Settled how) {
    status = how == bridge::Settled::ok ? 0 : how == bridge::Settled::failed ? 1 : 2;
  };
  // Ctrl-C, SIGTERM and SIGHUP stop the command in order (an extraction puts the previous
  // installation back) and end the run with the shell's status for the signal.
  std::atomic<int> signalled{0};
  stop_signals::Watcher watcher([&](int sig) {
    int none = 0;
    signalled.compare_exchange_strong(none, sig);
    dispatcher.request_stop();
  });
  dispatcher.call(1, command, args);
  dispatcher.wait_idle();
  if (int sig = signalled.load(); sig != 0 && status != 0) return stop_signals::exit_status(sig);
  return status;
}

}  // namespace velmar::cli
