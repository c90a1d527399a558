#include "commands/download_checkpoint.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/fs.hpp"
#include "support/own_file.hpp"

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
  // The temp dir may be shared: a link or another user's file planted at the name is
  // neither written through nor taken as our record.
  auto file = fsx::open_own_file(*path, fsx::OpenFor::truncate);
  if (!file) return fail("Failed to write checkpoint file: " + file.error());
  if (::close(file->fd.release()) != 0)
    return fail("Failed to write checkpoint file: " + fsx::error_text(errno));
  return {};
}

bool check_download_complete(const std::string& platform, const paths::Env& home) {
  auto path = checkpoint_path(platform, home);
  return path && fsx::own_file_size(*path).has_value();
}

}  // namespace velmar::commands
