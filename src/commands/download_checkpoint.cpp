#include "commands/download_checkpoint.hpp"

#include <sys/stat.h>

#include <optional>

#include "support/fs.hpp"

namespace velmar::commands {

namespace {

// The platform becomes part of a file name; one that could name another directory is
// refused so that nothing is written or probed outside the temp dir.
std::optional<paths::fs::path> checkpoint_path(const std::string& platform,
                                               const paths::Env& home) {
  if (platform == ".." || platform.find('/') != std::string::npos ||
      platform.find('\0') != std::string::npos)
    return std::nullopt;
  return paths::temp_dir(home) / ("velmar-studio-" + platform + ".complete");
}

}  // namespace

Result<void> mark_download_complete(const std::string& platform, const paths::Env& home) {
  auto path = checkpoint_path(platform, home);
  if (!path) return fail("Failed to write checkpoint file: invalid platform name");
  if (auto w = fsx::write_file(*path, ""); !w)
    return fail("Failed to write checkpoint file: " + w.error());
  return {};
}

bool check_download_complete(const std::string& platform, const paths::Env& home) {
  auto path = checkpoint_path(platform, home);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

}  // namespace velmar::commands
