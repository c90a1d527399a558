#pragma once
// Runs the built installer's `--invoke` mode the way scripts do, for tests of the whole path
// from the command line through the dispatcher to the printed reply.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "test_env.hpp"

namespace velmar::testing {

struct Invoked {
  int status = -1;  // exit status, -1 when the process did not exit normally
  std::string out;

  // Each printed line as JSON: records, end notices and events, then the reply.
  std::vector<Json> lines() const {
    std::vector<Json> parsed;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      parsed.push_back(Json::parse(out.substr(start, nl - start), nullptr, false));
    return parsed;
  }
};

// `env` holds VAR=value assignments for the child; the environment of this process (the
// run's sandbox, see test_env.hpp) is inherited too. A child that writes into its home or
// temp folder gets a `Sandbox`'s vars(). Standard error is kept out of `out` unless
// `with_stderr`.
inline Invoked invoke_installer(const std::string& command, const std::string& args_json = "{}",
                                const std::string& env = "", bool with_stderr = false) {
  const std::string line = (env.empty() ? "" : "env " + env + " ") +
                           std::string(VELMAR_INSTALLER_BIN) + " --invoke " + shell_quote(command) +
                           " " + shell_quote(args_json) + (with_stderr ? " 2>&1" : " 2>/dev/null");
  Invoked r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline Invoked invoke_installer(const std::string& command, const Json& args,
                                const std::string& env = "", bool with_stderr = false) {
  return invoke_installer(command, json::dump(args), env, with_stderr);
}

// Literal arguments are JSON text as written, not a JSON string value.
inline Invoked invoke_installer(const std::string& command, const char* args_json,
                                const std::string& env = "", bool with_stderr = false) {
  return invoke_installer(command, std::string(args_json), env, with_stderr);
}

}  // namespace velmar::testing
