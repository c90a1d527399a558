// Removing Velmar Studio: the running product stopped, the install directory, the desktop
// entry and its icons, and the downloaded archives removed; the user's own settings kept
// aside unless asked otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "commands/desktop_entry.hpp"
#include "commands/extract_backup.hpp"
#include "commands/kept_version.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"
#include "support/user_files.hpp"
#include "terminal/road.hpp"

namespace velmar::terminal {

namespace fs = std::filesystem;

namespace {

// The user's settings at the top of the install directory: regular files only, never what
// a link there points to.
std::vector<fs::path> settings_files(const fs::path& install) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool wanted =
        name == ".env" || name == "velmar.yml" || name.starts_with(user_files::kConfigBackupPrefix);
    struct stat st {};
    if (wanted && lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      found.push_back(it->path());
  }
  return found;
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// ~/.velmar/kept-{date}, or kept-{date}-2 … when an earlier run of the day left one.
Result<fs::path> make_kept_dir(const fs::path& velmar) {
  std::string base = "kept-" + today();
  for (int n = 1; n < 1000; ++n) {
    fs::path dir = velmar / (n == 1 ? base : base + "-" + std::to_string(n));
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(dir.string() + ": " + fsx::error_text(errno));
  }
  return std::unexpected("no free name for the kept files under " + velmar.string());
}

// Moves a file, keeping its bytes and mode; across file systems by copy, then removal.
Result<void> move_file(const fs::path& from, const fs::path& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(from.string() + ": " + fsx::error_text(errno));
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0)
    return std::unexpected(from.string() + ": " + fsx::error_text(errno));
  auto bytes = fsx::read_regular_file(from, std::size_t{64} << 20);
  if (!bytes) return std::unexpected(from.string() + ": " + bytes.error());
  if (auto w = fsx::replace_file(to, *bytes, st.st_mode & 07777); !w)
    return std::unexpected(w.error());
  if (unlink(from.c_str()) != 0)
    return std::unexpected(from.string() + ": " + fsx::error_text(errno));
  return {};
}

std::optional<fs::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

// Removes one file or link we wrote; a missing one is fine.
bool remove_entry(const fs::path& path, Console& console) {
  if (unlink(path.c_str()) == 0) {
    console.say("Removed " + path.string());
    return true;
  }
  if (errno == ENOENT) return true;
  console.warn("Could not remove " + path.string() + ": " + fsx::error_text(errno));
  return false;
}

}  // namespace

int run_uninstall(const Options& options, Calls& calls, Console& console) {
  if (!options.yes && !console.interactive()) {
    console.warn("velmar-installer: --uninstall without a terminal needs --yes");
    return kExitUsage;
  }
  auto dir = calls.install_dir();
  if (!dir) return console.warn("Uninstall failed: " + dir.error()), kExitFailed;
  const fs::path install = *dir;
  const fs::path velmar = install.parent_path();
  auto keep = options.purge ? std::vector<fs::path>{} : settings_files(install);

  console.say("This removes Velmar Studio from " + install.string() +
              ", its desktop entry and its downloaded archives.");
  if (options.purge)
    console.say("Your .env, velmar.yml and its backups are removed too (--purge).");
  else if (!keep.empty())
    console.say("Your .env, velmar.yml and its backups are kept aside.");
  if (!options.yes && !console.confirm("Remove Velmar Studio?", false)) {
    console.say("Nothing removed.");
    return kExitFailed;
  }

  auto running = calls.check_running_processes();
  if (running && *running) {
    console.say("Stopping Studio…");
    if (auto stopped = calls.stop_running_launcher(); !stopped) {
      console.warn("Could not stop the running Studio: " + stopped.error());
      return kExitFailed;
    }
    // Removing files under a product that still runs would leave it broken half-way; its
    // processes end shortly after its port closes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto still = calls.check_running_processes();
      if (!still || !*still) break;
      if (std::chrono::steady_clock::now() > deadline || calls.stop().stop_requested()) {
        console.warn("Could not stop the running Studio: it is still running");
        return calls.stop().stop_requested() ? kExitInterrupted : kExitFailed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (calls.stop().stop_requested()) return kExitInterrupted;

  if (!keep.empty()) {
    auto kept = make_kept_dir(velmar);
    if (!kept) return console.warn("Uninstall failed: " + kept.error()), kExitFailed;
    for (const auto& file : keep) {
      if (auto moved = move_file(file, *kept / file.filename()); !moved)
        return console.warn("Uninstall failed: could not keep " + moved.error()), kExitFailed;
    }
    console.say("Kept your settings in " + kept->string());
  }

  bool clean = true;
  if (auto base = data_home()) {
    clean &= remove_entry(*base / "applications" / commands::kDesktopEntryName, console);
    const fs::path icons = *base / "icons" / "hicolor";
    std::string icon = commands::kDesktopIconName;
    clean &= remove_entry(icons / "128x128" / "apps" / (icon + ".png"), console);
    clean &= remove_entry(icons / "256x256" / "apps" / (icon + ".png"), console);
    clean &= remove_entry(icons / "scalable" / "apps" / (icon + ".svg"), console);
  }
  if (auto partial = calls.delete_partial(calls.current_platform()); !partial) {
    console.warn("Could not remove the downloaded archives: " + partial.error());
    clean = false;
  }
  // The version kept to go back to goes too; like the installation, never through a link.
  const fs::path kept = commands::kept::kept_dir(commands::backup::resolve_install(install));
  if (struct stat st{}; lstat(kept.c_str(), &st) == 0) {
    if (auto removed = fsx::remove_tree(kept, calls.stop()); !removed) {
      console.warn("Could not remove " + kept.string() + ": " + removed.error());
      clean = false;
    } else {
      console.say("Removed " + kept.string());
    }
  }
  // Last, and through no logged call: the installer's log lives in the install directory,
  // and a call logged after this would create it again.
  // remove_tree takes a link for what it is, so nothing outside the directory is touched.
  if (auto removed = fsx::remove_tree(install, calls.stop()); !removed) {
    console.warn("Could not remove " + install.string() + ": " + removed.error());
    clean = false;
  } else {
    console.say("Removed " + install.string());
  }
  if (calls.stop().stop_requested()) return kExitInterrupted;
  console.say(clean ? "Velmar Studio has been removed."
                    : "Velmar Studio has been removed, except what is named above.");
  return clean ? kExitDone : kExitFailed;
}

}  // namespace velmar::terminal
