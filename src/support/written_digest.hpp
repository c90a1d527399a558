#pragma once
// Digests taken while a file was written, so that checking it right after need not read it
// again. An entry holds only for the very file it was taken of: same device, inode, size,
// modification and change time. A user cannot set the change time, so any later change
// to the file, in place or by replacing it, makes the entry miss and the file is read.
#include <sys/stat.h>

#include <optional>
#include <string>

namespace velmar::written_digest {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
};
Identity identity_of(const struct stat& st);
bool operator==(const Identity& a, const Identity& b);
// The identity of the file open on `fd`; none when it cannot be read.
std::optional<Identity> identity_of_fd(int fd);

// Records `hex` as the SHA-256 of the file at `path` as `id` describes it.
void remember(const std::string& path, const Identity& id, std::string hex);
// The digest recorded for `path` when `id` matches it exactly; the entry is dropped either way.
std::optional<std::string> take(const std::string& path, const Identity& id);
void forget(const std::string& path);
void forget_all();

}  // namespace velmar::written_digest
