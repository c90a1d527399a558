// Removing Velmar Studio: the running product stopped, the install directory, the desktop
// entry and its icons, and the downloaded archives removed; the user's own settings kept
// aside unless asked otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/desktop_entry.hpp"
#include "commands/extract_backup.hpp"
#include "commands/kept_version.hpp"
#include "support/fs.hpp"
#include "support/install_lock.hpp"
#include "support/paths.hpp"
#include "support/user_files.hpp"
#include "terminal/road.hpp"
#include "terminal/settling.hpp"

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

// Folders an earlier plain uninstall kept settings in (kept-DATE, kept-DATE-2 …): real
// folders only, never what a link of that name points to; oldest first.
std::vector<fs::path> kept_dirs(const fs::path& velmar) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(velmar, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (it->path().filename().string().starts_with("kept-") &&
        lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The private download folder where it already is; none when no run made one (looking
// must not make it).
std::optional<fs::path> existing_download_dir() {
  const std::string uid = std::to_string(getuid());
  std::vector<fs::path> places{paths::temp_dir() / ("velmar-installer-" + uid)};
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    places.push_back(fs::path(xdg) / "velmar-installer" / "tmp");
  else if (auto home = paths::home_dir())
    places.push_back(*home / ".cache" / "velmar-installer" / "tmp");
  for (const auto& p : places)
    if (exists_no_follow(p)) return p;
  return std::nullopt;
}

bool holds_download(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("velmar-studio-")) return true;
  return false;
}

// What the agent tools keep outside the installation, shared with whatever else uses them.
struct ToolStore {
  std::vector<std::string> paths;  // under the home folder
  std::string_view what;
};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

std::optional<fs::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

// The folder the install directory leads to when it is a link to a folder and both are the
// user's own (an installation moved to another disk, which updates install into); none else.
std::optional<fs::path> linked_folder(const fs::path& install) {
  struct stat link {};
  struct stat target {};
  if (::lstat(install.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
      link.st_uid != ::geteuid() || ::stat(install.c_str(), &target) != 0 ||
      !S_ISDIR(target.st_mode) || target.st_uid != ::geteuid())
    return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(install, ec);
  if (ec) return std::nullopt;
  // Never the home folder or one that holds it: that link is a mistake, not an installation.
  auto home = paths::home_dir();
  auto real_home = home ? fs::weakly_canonical(*home, ec) : fs::path("/");
  auto rel = real_home.lexically_relative(real);
  if (real == real.root_path() || (!rel.empty() && *rel.begin() != "..")) return std::nullopt;
  return real;
}

// Removes one file or link we wrote; a missing one is fine.
bool remove_entry(const fs::path& path, Console& console, Json& removed) {
  if (unlink(path.c_str()) == 0) {
    console.say("Removed " + path.string());
    removed.push_back(path.string());
    return true;
  }
  if (errno == ENOENT) return true;
  console.warn("Could not remove " + path.string() + ": " + fsx::error_text(errno));
  return false;
}

// The agent tools' own stores found in `home`, each with what it is: left in place, named.
std::vector<std::pair<std::string, std::string>> tool_stores(const fs::path& home) {
  static const ToolStore kStores[] = {
      {{".agent-browser"}, "agent-browser's browser downloads"},
      {{".local/bin/claude", ".local/share/claude"}, "Claude Code (its settings are in ~/.claude)"},
  };
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& store : kStores) {
    std::vector<std::string> present;
    for (const auto& p : store.paths)
      if (exists_no_follow(home / p)) present.push_back((home / p).string());
    if (!present.empty()) found.emplace_back(joined(present, " "), std::string(store.what));
  }
  return found;
}

void name_tool_stores(Console& console, Json& report) {
  auto home = paths::home_dir();
  if (!home) return;
  auto stores = tool_stores(*home);
  Json left = Json::array();
  if (stores.empty()) return;
  console.say(
      "Left in place, as other programs may use them (--purge leaves them too: this installer "
      "cannot tell whether it installed them):");
  for (const auto& [where, what] : stores) {
    console.say("  " + what + ": " + where + "  (remove with: rm -rf " + where + ")");
    left.push_back({{"path", where}, {"what", what}});
  }
  report["left_in_place"] = left;
}

}  // namespace

int run_uninstall(const Options& options, Calls& calls, Console& console, Json& report) {
  report["result"] = "failed";
  auto dir = calls.install_dir();
  if (!dir) {
    report["error"] = "Uninstall failed: " + dir.error();
    return console.warn("Uninstall failed: " + dir.error()), kExitFailed;
  }
  auto interrupted = [&] {
    console.warn(stop_note());
    report["result"] = "interrupted";
    report["error"] = stop_note();
    return kExitInterrupted;
  };
  set_stop_note("Stopped. Nothing was removed.");
  // A half-done update keeps the installation and the user's files in its backup: settled first.
  if (auto failed = settle_first(calls, console)) {
    report["error"] = "Uninstall failed: " + *failed;
    return console.warn("Uninstall failed: " + *failed), kExitFailed;
  }
  const fs::path install = *dir;
  const fs::path velmar = install.parent_path();
  const auto earlier = kept_dirs(velmar);
  const auto download_dir = existing_download_dir();
  const auto desktop = data_home();
  const bool desktop_entry =
      desktop && exists_no_follow(*desktop / "applications" / commands::kDesktopEntryName);
  std::vector<std::string> earlier_names;
  for (const auto& k : earlier) earlier_names.push_back(k.string());
  const Json earlier_json = earlier_names;
  const bool had_install = exists_no_follow(install);

  // Nothing of Studio's here: say so, and make nothing (not even the folders a run would).
  if (!had_install && !desktop_entry && !(download_dir && holds_download(*download_dir)) &&
      (!options.purge || earlier.empty())) {
    console.say("Velmar Studio is not installed (there is no " + install.string() +
                "): nothing to remove.");
    if (!earlier.empty())
      console.say("Settings kept by an earlier uninstall, API keys included, are in " +
                  joined(earlier_names, ", ") +
                  "; velmar-installer --uninstall --purge removes them.");
    report["result"] = "not-installed";
    report["earlier_kept"] = earlier_json;
    name_tool_stores(console, report);
    return kExitDone;
  }
  if (!options.yes && !console.interactive()) {
    console.warn("velmar-installer: --uninstall without a terminal needs --yes");
    report["error"] = "--uninstall without a terminal needs --yes";
    return kExitUsage;
  }
  auto keep = options.purge ? std::vector<fs::path>{} : settings_files(install);

  console.say("This removes Velmar Studio from " + install.string() +
              ", its desktop entry and its downloaded archives.");
  if (options.purge) {
    console.say("Your .env, velmar.yml and its backups are removed too (--purge).");
    if (!earlier.empty())
      console.say("So are the settings earlier uninstalls kept, in " + joined(earlier_names, ", ") +
                  ".");
  } else if (!keep.empty()) {
    console.say("Your .env, velmar.yml and its backups are kept aside.");
  }
  if (!options.yes && !console.confirm("Remove Velmar Studio?", false)) {
    console.say("Nothing removed.");
    report["result"] = "cancelled";
    report["error"] = "Cancelled";
    return kExitFailed;
  }

  auto running = calls.check_running_processes();
  if (running && *running) {
    console.say("Stopping Studio…");
    if (auto stopped = calls.stop_running_launcher(); !stopped) {
      console.warn("Could not stop the running Studio: " + stopped.error());
      report["error"] = "Could not stop the running Studio: " + stopped.error();
      return kExitFailed;
    }
    // Removing files under a product that still runs would leave it broken half-way; its
    // processes end shortly after its port closes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto still = calls.check_running_processes();
      if (!still || !*still) break;
      if (calls.stop().stop_requested()) return interrupted();
      if (std::chrono::steady_clock::now() > deadline) {
        console.warn("Could not stop the running Studio: it is still running");
        report["error"] = "Could not stop the running Studio: it is still running";
        return kExitFailed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (calls.stop().stop_requested()) return interrupted();

  Json removed_paths = Json::array();
  if (!keep.empty()) {
    auto kept = make_kept_dir(velmar);
    if (!kept) {
      report["error"] = "Uninstall failed: " + kept.error();
      return console.warn("Uninstall failed: " + kept.error()), kExitFailed;
    }
    for (const auto& file : keep) {
      if (auto moved = move_file(file, *kept / file.filename()); !moved) {
        report["error"] = "Uninstall failed: could not keep " + moved.error();
        return console.warn("Uninstall failed: could not keep " + moved.error()), kExitFailed;
      }
    }
    console.say("Kept your settings in " + kept->string());
    report["kept"] = kept->string();
    set_stop_note("Stopped. Your settings are kept in " + kept->string() +
                  "; run velmar-installer --uninstall again to remove the rest.");
  } else {
    set_stop_note(
        "Stopped. Velmar Studio is partly removed; run velmar-installer --uninstall again to "
        "finish.");
  }

  bool clean = true;
  if (options.purge) {
    // They hold API keys in the clear: --purge leaves none behind.
    for (const auto& k : earlier) {
      if (auto gone = fsx::remove_tree(k, calls.stop()); !gone) {
        console.warn("Could not remove " + k.string() + ": " + gone.error());
        clean = false;
      } else {
        console.say("Removed " + k.string() + " (settings an earlier uninstall kept)");
        removed_paths.push_back(k.string());
      }
    }
  }
  if (auto base = data_home()) {
    clean &=
        remove_entry(*base / "applications" / commands::kDesktopEntryName, console, removed_paths);
    const fs::path icons = *base / "icons" / "hicolor";
    std::string icon = commands::kDesktopIconName;
    clean &= remove_entry(icons / "128x128" / "apps" / (icon + ".png"), console, removed_paths);
    clean &= remove_entry(icons / "256x256" / "apps" / (icon + ".png"), console, removed_paths);
    clean &= remove_entry(icons / "scalable" / "apps" / (icon + ".svg"), console, removed_paths);
  }
  // Only where a run made the download folder: looking for archives must not make it.
  if (download_dir) {
    if (auto partial = calls.delete_partial(calls.current_platform()); !partial) {
      console.warn("Could not remove the downloaded archives: " + partial.error());
      clean = false;
    }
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
  // An install directory that is the user's link to a folder elsewhere (another disk) is
  // the installation in that folder: the folder goes first, then the link.
  if (auto target = linked_folder(install)) {
    if (auto removed = fsx::remove_tree(*target, calls.stop()); !removed) {
      console.warn("Could not remove " + target->string() + ": " + removed.error());
      clean = false;
    } else {
      console.say("Removed " + target->string() + " (where " + install.string() + " led)");
      removed_paths.push_back(target->string());
    }
  }
  if (calls.stop().stop_requested()) return interrupted();
  if (auto removed = fsx::remove_tree(install, calls.stop()); !removed) {
    console.warn("Could not remove " + install.string() + ": " + removed.error());
    clean = false;
  } else if (had_install) {
    console.say("Removed " + install.string());
    removed_paths.push_back(install.string());
  }
  report["removed"] = removed_paths;
  if (calls.stop().stop_requested()) return interrupted();
  // Nothing of ours is left in ~/.velmar after --purge (the lock file of this run included:
  // the lock goes with it); a folder the user filled stays.
  if (options.purge) {
    if (auto lock = install_lock::lock_path(); lock && install_lock::claimed())
      (void)unlink(lock->c_str());
    (void)rmdir(velmar.c_str());
  }
  console.say(clean ? "Velmar Studio has been removed."
                    : "Velmar Studio has been removed, except what is named above.");
  if (!options.purge && !earlier.empty()) {
    console.say("Settings kept by earlier uninstalls, API keys included, are still in " +
                joined(earlier_names, ", ") +
                "; velmar-installer --uninstall --purge removes them.");
    report["earlier_kept"] = earlier_json;
  }
  name_tool_stores(console, report);
  report["result"] = clean ? "removed" : "partly-removed";
  if (!clean) report["error"] = "Velmar Studio has been removed, except what is named above.";
  return clean ? kExitDone : kExitFailed;
}

}  // namespace velmar::terminal
