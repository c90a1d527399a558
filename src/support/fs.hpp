#pragma once
// Small file-system helpers shared by the commands.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/result.hpp"

namespace velmar::fsx {

namespace fs = std::filesystem;

// The system's text for an errno value or an error code.
std::string error_text(int err);
std::string error_text(const std::error_code& ec);

// Owns one file descriptor and closes it when it goes away. Callers that must see the
// result of close() take the descriptor back with release() and close it themselves.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  void reset(int fd = -1);
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying interrupted writes. Fails with the system's text.
Result<void> write_all(int fd, std::string_view bytes);

// Reads a whole regular file. Fails with the system's error text.
Result<std::string> read_file(const fs::path& path);

// Reads a file only when `path` itself (not a link) is a regular file of at most `max_bytes`.
// Never blocks on a FIFO or device and never follows a link at the last component. A link
// fails with ELOOP's text, anything but a regular file with "not a regular file", a larger
// file with EFBIG's text.
Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes);

// Replaces `path` with `bytes` atomically: a temporary sibling created exclusively without
// following links, with permissions exactly `mode`, flushed to disk, then renamed over
// `path`. A link at `path` is replaced, never followed; a failure leaves the old file whole.
// The sibling is named "." + the file's name + kReplaceTempInfix + 16 hexadecimal digits.
Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode);
inline constexpr std::string_view kReplaceTempInfix = ".tmp-";
// Whether `name` is one of the siblings replace_file makes for the file `file_name`.
bool is_replace_temp(std::string_view name, std::string_view file_name);
// Removes the siblings replace_file left in `dir` for the file `file_name` when a run was
// killed between making one and renaming it. Only what is at such a name itself goes (a link
// there, never what it leads to; a folder stays). Only for a caller that no other writer of
// that file can be racing. Best effort: what cannot be removed stays.
void remove_replace_temps(const fs::path& dir, std::string_view file_name);

// Renames `from` to `to` only when nothing is at `to`, which is never replaced: false when
// the name is taken. Atomic where the file system can refuse a taken name itself; elsewhere
// the name is checked just before the rename. Fails with the system's text.
Result<bool> rename_if_free(const fs::path& from, const fs::path& to);
// Renames `from` to `stem` followed by the first number from `first` on at which nothing
// exists ("velmar.yml.bak." and 1700000000 give velmar.yml.bak.1700000000, else ...001 and
// so on), never replacing what another writer puts there meanwhile. `stem` names a place in
// `from`'s file system. Returns the name taken; fails with the system's text.
// At most `tries` numbers are tried (the default is more set-asides than a person makes).
Result<fs::path> rename_to_free_name(const fs::path& from, const std::string& stem,
                                     std::uint64_t first, std::uint64_t tries = 100000);

// Removes whatever is at `path`: a file, a link (never what it points to) or a whole tree.
// Directories are made writable and searchable by their owner first, so a read-only folder
// does not stop it, and no descriptor is held per level, so any depth can be removed within
// the open-file limit. Nothing at `path` is success. Stops, with an error and the tree
// partly removed, when `stop` is requested. Fails with the path and the system's text.
Result<void> remove_tree(const fs::path& path, std::stop_token stop = {});

// Free bytes for an unprivileged writer on the file system that holds `fd` (the blocks kept
// for the superuser do not count); none when they cannot be told.
std::optional<std::uint64_t> free_bytes(int fd);

// Reads up to `n` bytes at offset `at`, retrying short reads; fewer only at the end of the
// file or on an error.
std::size_t read_at(int fd, void* buf, std::size_t n, off_t at);

// The process's umask, read without changing it (umask() would race other threads); none
// when it cannot be read.
std::optional<mode_t> current_umask();

// Opens the folder `base / rel` where logs and stores are kept, creating `base` when missing
// and each missing level of `rel` with `mode` (less the umask). A link at a level of `rel` is
// the user's own (no release puts anything at these names, user_files::kStoreDirs) and is
// followed when it and the folder it leads to both belong to this user: logs kept on another
// disk. Any other link there (another user's, or one to a file or to nothing) fails naming
// that level's path ("… is a link, not a folder"), anything else with the system's text.
// `base` itself is taken as it is.
Result<Fd> open_store_dirs(const fs::path& base, const fs::path& rel, unsigned mode = 0777);
// Whether `path` is such a link of the user's own: a link of this user's to a folder of this
// user's.
bool is_own_folder_link(const fs::path& path);

// Creates or truncates `path` with `mode` (less the umask) and writes `bytes`.
Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace velmar::fsx
