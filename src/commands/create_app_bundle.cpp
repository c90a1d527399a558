/*
 * Builds or refreshes a macOS application bundle around a copy of the launcher.
 * create_app_bundle() checks the source, makes the folders, then installs the executable, the icon
 * and Info.plist in that order, and finally touches the bundle directory. The executable goes
 * through a temporary file that is completed, made runnable and only then renamed into place. Each
 * failing step but the last returns at once with the path concerned, and what was already written
 * stays; a later run goes over the same paths again.
 */
#include "commands/create_app_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "support/fs.hpp"

namespace velmar::resources {
// The bundle's icns file, compiled into the installer at build time.
std::string_view app_icon_icns();
}  // namespace velmar::resources

namespace velmar::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleName = "Velmar Studio.app";
// Serves both as the file name below Contents/MacOS and as CFBundleExecutable in the plist. The
// two must agree, or macOS cannot find the program to start.
constexpr const char* kExecutableName = "Velmar Studio";
constexpr const char* kBundleIdentifier = "com.velmar.studio";

// The search resumes after the inserted text. Without that, replacing "&" by "&amp;" would find
// its own ampersand again and never end. For the same reason `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Only the version comes from outside, so it alone is escaped; the constants must stay free of
// markup characters. The icon is named without its extension and refers to Resources/AppIcon.icns.
std::string info_plist(const std::string& version) {
  const std::string v = escape_plist_text(version);
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "  <key>CFBundleDevelopmentRegion</key><string>en</string>\n"
             "  <key>CFBundleExecutable</key><string>") +
         kExecutableName +
         "</string>\n"
         "  <key>CFBundleIconFile</key><string>AppIcon</string>\n"
         "  <key>CFBundleIdentifier</key><string>" +
         kBundleIdentifier +
         "</string>\n"
         "  <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>\n"
         "  <key>CFBundleName</key><string>Velmar Studio</string>\n"
         "  <key>CFBundleDisplayName</key><string>Velmar Studio</string>\n"
         "  <key>CFBundlePackageType</key><string>APPL</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" +
         v +
         "</string>\n"
         "  <key>CFBundleVersion</key><string>" +
         v +
         "</string>\n"
         "  <key>LSMinimumSystemVersion</key><string>11.0</string>\n"
         "  <!--\n"
         "    LSUIElement=true makes Velmar Studio a menu-bar-only \"agent\"\n"
         "    app: no Dock icon, no Cmd+Tab entry, no application menu. The\n"
         "    tray icon is the only surface. Without this the .app shows up\n"
         "    in the Dock with a generic icon while the launcher (which runs\n"
         "    headless apart from its NSStatusItem tray) provides no Dock\n"
         "    interactions — clicking it does nothing useful.\n"
         "    Quit still works via the tray menu, autostart still works, and\n"
         "    Spotlight still finds the app for re-launch after Quit.\n"
         "  -->\n"
         "  <key>LSUIElement</key><true/>\n"
         "  <key>NSHighResolutionCapable</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

// Copies `from` into a freshly created `to`. A leftover at `to` is unlinked first, so a
// file or link planted there is replaced rather than written through.
Result<void> copy_into_new_file(const fs::path& from, const fs::path& to) {
  fsx::Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) return fail(fsx::error_text(errno));
  // A missing file is the normal case and no error. This removes the name only, so a link goes and
  // its target stays.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fail(fsx::error_text(errno));
  // O_EXCL makes the open fail if something appeared at the path since the unlink. Mode 0600 keeps
  // the unfinished copy private until the caller widens it.
  fsx::Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.get() < 0) return fail(fsx::error_text(errno));

  constexpr std::size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.get(), kChunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(fsx::error_text(errno));
    }
    if (n == 0) break;
    if (auto w = fsx::write_all(out.get(), {buffer.get(), static_cast<std::size_t>(n)}); !w)
      return w;
  }
  // Closed by hand because some file systems report a failed write only here, and a destructor
  // could not pass that on. release() gives up the descriptor first, so that it is not closed
  // twice.
  if (::close(out.release()) != 0) return fail(fsx::error_text(errno));
  return {};
}

}  // namespace

// For example "1<2&3" becomes "1<2&amp;3" and then "1&lt;2&amp;3". Quotes are left as they are, so
// the result suits element text, not attribute values.
std::string escape_plist_text(const std::string& text) {
  // "&" first, so the ampersands of the other entities are not escaped again.
  return replace_all(replace_all(replace_all(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

Result<std::string> create_app_bundle(const std::string& launcher_path, const std::string& version,
                                      const AppBundleOptions& options) {
  const fs::path& applications_dir = options.applications_dir;
  struct stat st {};
  // Checked before anything is created, so a wrong path leaves no empty bundle behind. stat
  // follows links: a link to a regular file is accepted, a directory is not.
  if (::stat(launcher_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("launcher binary not found at " + launcher_path);

  const fs::path bundle = applications_dir / kBundleName;
  const fs::path contents = bundle / "Contents";
  const fs::path macos_dir = contents / "MacOS";
  const fs::path resources_dir = contents / "Resources";

  std::error_code ec;
  // Folders that already exist are no error, which is what lets the same call refresh a bundle.
  // This also creates Contents, which the Resources folder needs next.
  fs::create_directories(macos_dir, ec);
  if (ec) return fail("create " + macos_dir.string() + ": " + fsx::error_text(ec));
  fs::create_directory(resources_dir, ec);
  if (ec) return fail("create " + resources_dir.string() + ": " + fsx::error_text(ec));

  // A running copy of the old executable keeps its inode: replace by rename, never in place.
  // Built by appending: GCC 12 warns (-Wrestrict, a false positive) on "." + std::string.
  std::string tmp_name = ".";
  tmp_name.append(kExecutableName).append(".tmp");
  // In the same directory as the final name, since a rename cannot cross file systems.
  const fs::path tmp = macos_dir / tmp_name;
  const fs::path executable = macos_dir / kExecutableName;
  if (auto copied = copy_into_new_file(launcher_path, tmp); !copied)
    return fail("copy launcher → " + tmp.string() + ": " + copied.error());
  if (::stat(tmp.c_str(), &st) != 0)
    return fail("stat " + tmp.string() + ": " + fsx::error_text(errno));
  // Done before the rename, so the executable never stands under its final name without its
  // execute permission.
  if (::chmod(tmp.c_str(), 0755) != 0)
    return fail("chmod " + tmp.string() + ": " + fsx::error_text(errno));
  if (::rename(tmp.c_str(), executable.c_str()) != 0)
    return fail("rename " + tmp.string() + " → " + executable.string() + ": " +
                fsx::error_text(errno));

  const fs::path icon = resources_dir / "AppIcon.icns";
  if (auto w = fsx::write_file(icon, resources::app_icon_icns()); !w)
    return fail("write " + icon.string() + ": " + w.error());
  const fs::path plist = contents / "Info.plist";
  if (auto w = fsx::write_file(plist, info_plist(version)); !w)
    return fail("write " + plist.string() + ": " + w.error());

  // Finder and Launch Services notice a changed bundle by its directory's time.
  fsx::Fd dir{::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Best effort: the bundle is complete by now, so failing to open or touch the directory is not
  // reported.
  if (dir.get() >= 0) {
    // The first entry is the access time, left alone; the second is the modification time, set to
    // now.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(dir.get(), times);
  }
  return bundle.string();
}

}  // namespace velmar::commands
