#pragma once
// Prepares the agent SDK's Python environment during installation: uv from the release
// fetches the interpreter and the pinned SDK into the product home, so the product's first
// agent run does not wait for them.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

inline constexpr const char* kAgentSdkVersion = "0.1.5";
inline constexpr const char* kPrewarmEvent = "prewarm:progress";

struct PrewarmResult {
  std::string uv_path;  // empty when no uv was found
  std::string sdk_version;
  bool warmed = false;
};
void to_json(Json& j, const PrewarmResult& r);

struct PrewarmLimits {
  std::chrono::milliseconds uv{std::chrono::seconds(90)};
};

struct PrewarmOptions {
  paths::Env env = paths::system_env();
  PrewarmLimits limits;
  // Requested when the installer shuts down: uv is killed and the call fails.
  std::stop_token stop;
};

// Runs `install_dir`/bin/uv once with the SDK's interpreter and pinned version. Every
// complete output line of uv that is valid UTF-8 goes to `on_line` on the calling thread,
// all of them before this returns; a stream stops reporting at its first invalid line.
// Without uv the pre-warm is skipped: `warmed` false, nothing created.
Result<PrewarmResult> prewarm_agent_sdk(const std::string& install_dir,
                                        const std::function<void(std::string_view)>& on_line,
                                        const PrewarmOptions& options = {});

}  // namespace velmar::commands
