#pragma once
// Files the installer keeps in a directory that other users of the machine may share (the
// temporary directory). Names there are predictable, so another user can plant a link, a
// FIFO, a file of their own or a second name (hard link) of one of our files in advance:
// none of these may be written through or trusted.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/fs.hpp"
#include "support/result.hpp"

namespace velmar::fsx {

// Whether `st` (from lstat or fstat) is a regular file of this user with no other name.
bool is_own_file(const struct stat& st);

// The size of the entry at `path` when it is, itself (not through a link), a regular file
// of this user with no other name; none for anything else or when it cannot be read.
std::optional<std::uint64_t> own_file_size(const std::filesystem::path& path);

enum class OpenFor { append, truncate };

struct OwnFile {
  Fd fd;
  std::uint64_t size = 0;  // when opened, before any truncation
};

// Opens `path` for writing, creating it with `mode` (less the umask) when missing. The
// last component is never followed as a link (ELOOP's text), nothing blocks on a FIFO,
// and an existing entry is used only when is_own_file holds ("not a regular file",
// "owned by another user", "has another name"); such an entry is left as it was.
Result<OwnFile> open_own_file(const std::filesystem::path& path, OpenFor how, unsigned mode = 0666);

}  // namespace velmar::fsx
