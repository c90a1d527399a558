#include "commands/ensure_claude_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>

#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;

void to_json(Json& j, const ClaudeInstallResult& r) {
  j = Json{{"path", r.path}, {"installed_now", r.installed_now}};
}

namespace {

// Of the script's output only this much of each stream's end is read back for the message.
constexpr std::size_t kCaptureTail = 256 * 1024;

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable_file_at(const fs::path& p) {
  return regular_file_at(p) && ::access(p.c_str(), X_OK) == 0;
}

// The last `n` lines of `text`, joined with line feeds. Lines end at line feeds, a carriage
// return before one is not part of the line, and a final line feed starts no empty line.
std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// A directory only this user can enter, made fresh under the temp dir and removed with
// everything in it when this goes away.
class PrivateDir {
 public:
  static Result<PrivateDir> make(const fs::path& parent) {
    std::string templ = (parent / "velmar-claude-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return fail(fsx::error_text(errno));
    return PrivateDir(templ);
  }
  PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A new file readable and writable by this user only; an existing one is an error.
Result<fsx::Fd> create_private(const fs::path& p) {
  fsx::Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(fsx::error_text(errno));
  if (::fchmod(fd.get(), 0600) != 0) return fail(fsx::error_text(errno));
  return fd;
}

// At most the last `max` bytes of the file behind `fd`.
std::string read_tail(int fd, std::size_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string out(std::min(size, max), '\0');
  out.resize(fsx::read_at(fd, out.data(), out.size(), static_cast<off_t>(size - out.size())));
  return out;
}

constexpr const char* kCannotRun = "could not run claude install script: ";

// One program of the install, to its end. The limit and a shutdown end its whole group.
Result<process::Exit> run_step(const process::Spec& spec, process::Clock::time_point deadline,
                               const ClaudeOptions& o) {
  auto child = process::spawn(spec);
  if (!child) return fail(kCannotRun + child.error());
  const process::Waited how = child->wait(deadline, o.stop);
  if (how == process::Waited::done) return *child->exit();
  child->kill(SIGKILL);
  child->wait(process::Clock::time_point::max());
  if (how == process::Waited::stopped) return fail("install task join error: task was cancelled");
  return fail(
      "claude install script timed out after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.limits.install).count()) +
      "s");
}

// The vendor's script, fetched over HTTPS only and completely into a private file before
// bash runs it: a dropped connection never runs half a script. Its status and output are
// those of the fetch when that fails, else of the script.
Result<void> run_install(const ClaudeOptions& o) {
  const auto deadline = process::Clock::now() + o.limits.install;
  auto dir = PrivateDir::make(paths::temp_dir(o.env));
  if (!dir) return fail(kCannotRun + dir.error());
  const fs::path script_path = dir->path() / "install.sh";
  auto script = create_private(script_path);
  if (!script) return fail(kCannotRun + script.error());
  auto out = create_private(dir->path() / "stdout");
  if (!out) return fail(kCannotRun + out.error());
  auto err = create_private(dir->path() / "stderr");
  if (!err) return fail(kCannotRun + err.error());

  process::Spec base{
      .keep_empty_home = true,
      .in = process::Input::null,
      .err = process::Output::to_fd(err->get()),
      .group = process::Group::new_group,
  };
  if (auto db = o.env.user_db_home(); db && !db->empty()) base.home_if_absent = *db;

  process::Spec fetch = base;
  fetch.program = "curl";
  fetch.args = {"--proto", "=https", "--tlsv1.2", "-fsSL", kClaudeInstallUrl};
  // A company's own root, when one is set, is trusted here as for the release server: curl
  // then gets the built-in roots and it as its whole set.
  auto extra = http::extra_roots(o.env);
  if (!extra) return fail(kCannotRun + extra.error());
  if (!extra->empty()) {
    const fs::path roots_path = dir->path() / "roots.pem";
    auto roots = create_private(roots_path);
    if (!roots) return fail(kCannotRun + roots.error());
    const std::string pem = std::string(http::builtin_roots()) + "\n" + *extra;
    if (auto w = fsx::write_all(roots->get(), pem); !w) return fail(kCannotRun + w.error());
    fetch.args.insert(fetch.args.begin() + 3, {"--cacert", roots_path.string()});
  }
  fetch.out = process::Output::to_fd(script->get());
  auto status = run_step(fetch, deadline, o);
  if (!status) return fail(status.error());

  if (status->success()) {
    script->reset();  // bash reads a complete file that nothing writes to any more
    process::Spec install = base;
    install.program = "bash";
    install.args = {script_path.string()};
    install.out = process::Output::to_fd(out->get());
    status = run_step(install, deadline, o);
    if (!status) return fail(status.error());
  }
  if (status->success()) return {};

  const std::string err_text = utf8::lossy(read_tail(err->get(), kCaptureTail));
  const std::string out_text = utf8::lossy(read_tail(out->get(), kCaptureTail));
  return fail("claude install script exited with " + process::describe(*status) + ": " +
              std::string(text::trim_unicode(err_text)) + "\n--- last stdout lines ---\n" +
              last_lines(out_text, kClaudeTailLines));
}

}  // namespace

std::optional<fs::path> discover_claude(const paths::Env& env,
                                        const std::vector<fs::path>& fixed_places) {
  if (auto path = env.getenv("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty entry would mean the working directory, which is no place to pick a tool from.
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / "claude";
        if (executable_file_at(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const auto home = paths::home_dir(env);
  if (!home) return std::nullopt;
  for (const fs::path& candidate :
       {*home / ".local" / "bin" / "claude", *home / ".claude" / "local" / "claude"})
    if (regular_file_at(candidate)) return candidate;
  for (const fs::path& candidate : fixed_places)
    if (regular_file_at(candidate)) return candidate;
  return std::nullopt;
}

Result<ClaudeInstallResult> ensure_claude_code(const ClaudeOptions& options) {
  if (auto found = discover_claude(options.env, options.fixed_places))
    return ClaudeInstallResult{found->string(), false};
  try {
    if (auto installed = run_install(options); !installed) return fail(installed.error());
  } catch (const std::exception& e) {
    return fail(std::string("install task join error: ") + e.what());
  }
  if (auto found = discover_claude(options.env, options.fixed_places))
    return ClaudeInstallResult{found->string(), true};
  return fail(std::string("Claude Code install script ran but the binary was not found "
                          "afterwards. Try installing manually: ") +
              kClaudeInstallCommand);
}

}  // namespace velmar::commands
