#include "commands/prewarm_agent_sdk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/fs.hpp"
#include "support/process.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

namespace {

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void to_json(Json& j, const PrewarmResult& r) {
  j = Json{{"uv_path", r.uv_path}, {"sdk_version", r.sdk_version}, {"warmed", r.warmed}};
}

Result<PrewarmResult> prewarm_agent_sdk(const std::string& install_dir,
                                        const std::function<void(std::string_view)>& on_line,
                                        const PrewarmOptions& options) {
  const fs::path uv = fs::path(install_dir) / "bin" / "uv";
  struct stat st {};
  if (::stat(uv.c_str(), &st) != 0) return PrewarmResult{"", kAgentSdkVersion, false};

  auto home = paths::velmar_home_dir(options.env);
  if (!home) return fail(home.error());
  const fs::path python_dir = *home / "uv" / "python";
  const fs::path cache_dir = *home / "uv" / "cache";
  // The user's own links at "uv", "python" or "cache" are followed; no release can put one
  // there.
  if (auto made = fsx::open_store_dirs(*home, "uv/python"); !made)
    return fail("create UV_PYTHON_INSTALL_DIR: " + made.error());
  if (auto made = fsx::open_store_dirs(*home, "uv/cache"); !made)
    return fail("create UV_CACHE_DIR: " + made.error());

  process::Spec spec{
      .program = uv.string(),
      .args = {"run", "--python", "3.12", "--with",
               std::string("velmar-agent-sdk==") + kAgentSdkVersion, "python", "-c",
               "import velmar_agent_sdk"},
      .env = {{"UV_PYTHON_INSTALL_DIR", python_dir.string()}, {"UV_CACHE_DIR", cache_dir.string()}},
      // The installer's environment plus uv's two variables, an empty HOME included.
      .keep_empty_home = true,
      // Standard input stays closed: a child in a group of its own that read the terminal
      // would be stopped by the terminal instead of ending.
      .in = process::Input::null,
      .out = process::Output::lines(),
      .err = process::Output::lines(),
      // Its own group, so the limit also ends the interpreter uv started.
      .group = process::Group::new_group,
  };

  // A stream whose line is not valid UTF-8 reports nothing more; it is still drained, so
  // uv never blocks on a full pipe.
  bool out_reporting = true;
  bool err_reporting = true;
  auto forward = [&](process::Stream stream, std::string_view line) {
    bool& reporting = stream == process::Stream::out ? out_reporting : err_reporting;
    if (!reporting) return;
    if (!paths::is_valid_utf8(line)) {
      reporting = false;
      return;
    }
    if (on_line) on_line(line);
  };

  auto ran = process::run(spec, forward, options.limits.uv, options.stop);
  if (!ran) return fail("spawn uv: " + ran.error());
  switch (ran->how) {
    case process::Waited::expired:
      return fail("uv pre-warm timed out after " + seconds(options.limits.uv) + "s");
    case process::Waited::stopped:
      return fail("uv wait: task was cancelled");
    case process::Waited::done:
      break;
  }
  const process::Exit& exit = ran->exit;
  // Neither a code nor a signal: the child was reaped elsewhere and its status is lost.
  if (!exit.code && !exit.signal) return fail("uv wait: " + fsx::error_text(ECHILD));
  if (!exit.success()) return fail("uv pre-warm failed (status " + process::describe(exit) + ")");
  return PrewarmResult{uv.string(), kAgentSdkVersion, true};
}

}  // namespace velmar::commands
