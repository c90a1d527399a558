#include "commands/download_checkpoint.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/fs.hpp"
#include "support/own_file.hpp"

namespace velmar::commands {

namespace {

// The platform becomes part of a file name; one that could name another directory is
// refused so that nothing is written or probed outside the private folder.
Result<paths::fs::path> checkpoint_path(const std::string& platform, const paths::Env& env) {
  if (platform == ".." || platform.find('/') != std::string::npos ||
      platform.find('\0') != std::string::npos)
    return fail("invalid platform name");
  auto dir = paths::private_temp_dir(env);
  if (!dir) return fail(dir.error());
  return *dir / ("velmar-studio-" + platform + ".complete");
}

}  // namespace

Result<void> mark_download_complete(const std::string& platform, const CheckpointOptions& options) {
  auto path = checkpoint_path(platform, options.env);
  if (!path) return fail("Failed to write checkpoint file: " + path.error());
  // The temp dir may be shared: a link or another user's file planted at the name is
  // neither written through nor taken as our record.
  auto file = fsx::open_own_file(*path, fsx::OpenFor::truncate);
  if (!file) return fail("Failed to write checkpoint file: " + file.error());
  if (::close(file->fd.release()) != 0)
    return fail("Failed to write checkpoint file: " + fsx::error_text(errno));
  return {};
}

bool check_download_complete(const std::string& platform, const CheckpointOptions& options) {
  auto path = checkpoint_path(platform, options.env);
  return path && fsx::own_file_size(*path).has_value();
}

}  // namespace velmar::commands
