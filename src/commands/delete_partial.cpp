#include "commands/delete_partial.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace velmar::commands {

namespace {

// Tested in this order; the first match is enough.
constexpr std::string_view kEndings[] = {".tar.gz", ".tgz",     ".tar.zst", ".tzst",
                                         ".zip",    ".partial", ".complete"};

bool has_cleanup_ending(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view ending : kEndings)
    if (lower.ends_with(ending)) return true;
  return false;
}

bool names_another_directory(const std::string& platform) {
  return platform == ".." || platform.find('/') != std::string::npos;
}

}  // namespace

Result<void> delete_partial(const std::string& platform, const paths::Env& env) {
  if (names_another_directory(platform)) return {};
  const std::filesystem::path temp_dir = paths::temp_dir(env);
  const std::string prefix = "velmar-studio-" + platform;

  // Collect first, then remove: the listing is not disturbed by our own deletions.
  std::vector<std::string> doomed;
  {
    DIR* dir = ::opendir(temp_dir.c_str());
    if (dir == nullptr) return {};  // nothing we can see, nothing to clean
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!paths::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
      if (has_cleanup_ending(name)) doomed.push_back(name);
    }
    ::closedir(dir);
  }

  for (const std::string& name : doomed) {
    const std::filesystem::path full = temp_dir / name;
    // unlink, not remove: a directory that matches is an error, never deleted.
    if (::unlink(full.c_str()) != 0)
      return fail("Failed to delete " + full.string() + ": " + fsx::error_text(errno));
  }
  return {};
}

}  // namespace velmar::commands
