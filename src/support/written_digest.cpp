/*
 * Keeps a process-wide table of digests by path, guarded by one mutex: remember fills an entry,
 * and take hands it out at most once, if the caller's file identity still matches.
 */
#include "support/written_digest.hpp"

#include <map>
#include <mutex>

namespace velmar::written_digest {

namespace {

struct Entry {
  Identity id;
  std::string hex;
};

std::mutex mutex;
// Keys are compared as plain strings, so two spellings of one path are separate entries.
std::map<std::string, Entry> entries;  // a few downloads per run at most

// timespec has no == of its own; the nanoseconds tell apart two changes within one second.
bool same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool operator==(const Identity& a, const Identity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same(a.mtime, b.mtime) &&
         same(a.ctime, b.ctime);
}

Identity identity_of(const struct stat& st) {
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<Identity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

void remember(const std::string& path, const Identity& id, std::string hex) {
  std::lock_guard lock(mutex);
  // Overwrites an earlier entry for the path, where emplace would keep the outdated digest.
  entries.insert_or_assign(path, Entry{id, std::move(hex)});
}

std::optional<std::string> take(const std::string& path, const Identity& id) {
  std::lock_guard lock(mutex);
  auto it = entries.find(path);
  if (it == entries.end()) return std::nullopt;
  std::optional<std::string> hex;
  // Moving the text out is fine because the entry is erased next, match or not.
  if (it->second.id == id) hex = std::move(it->second.hex);
  entries.erase(it);
  return hex;
}

void forget(const std::string& path) {
  std::lock_guard lock(mutex);
  entries.erase(path);
}

void forget_all() {
  std::lock_guard lock(mutex);
  entries.clear();
}

}  // namespace velmar::written_digest
