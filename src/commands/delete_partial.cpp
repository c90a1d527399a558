#include "commands/delete_partial.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/written_digest.hpp"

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

Result<void> delete_partial(const std::string& platform, const DeletePartialOptions& options) {
  // Whatever was recorded of the downloads goes with them.
  written_digest::forget_all();
  if (names_another_directory(platform)) return {};
  auto private_dir = paths::private_temp_dir(options.env);
  if (!private_dir) return {};  // no folder of ours, nothing of ours to clean
  const std::filesystem::path& temp_dir = *private_dir;
  const std::string prefix = "velmar-studio-" + platform;

  // Entries are removed through the descriptor of the directory that was listed, so that
  // a path component swapped for a link in between cannot send a removal elsewhere.
  DIR* dir = ::opendir(temp_dir.c_str());
  if (dir == nullptr) return {};  // nothing we can see, nothing to clean
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

  // Collect first, then remove: the listing is not disturbed by our own deletions.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!paths::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    if (has_cleanup_ending(name)) doomed.push_back(name);
  }

  for (const std::string& name : doomed) {
    // unlinkat without AT_REMOVEDIR removes a link itself, never what it points to, and
    // fails on a directory, which is an error, never deleted.
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0)
      return fail("Failed to delete " + (temp_dir / name).string() + ": " + fsx::error_text(errno));
  }
  return {};
}

}  // namespace velmar::commands
