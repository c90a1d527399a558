#include "support/own_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmar::fsx {

namespace {

// Why an existing entry cannot be used; none when it can.
std::optional<std::string> refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if (st.st_nlink != 1) return "has another name";
  return std::nullopt;
}

}  // namespace

bool is_own_file(const struct stat& st) {
  return !refusal(st);
}

std::optional<std::uint64_t> own_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !is_own_file(st)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<OwnFile> open_own_file(const std::filesystem::path& path, OpenFor how, unsigned mode) {
  // No O_TRUNC here: an entry must pass the checks before anything about it changes.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (how == OpenFor::append) flags |= O_APPEND;
  OwnFile out{Fd{::open(path.c_str(), flags, mode)}, 0};
  if (out.fd.get() < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) return fail(error_text(errno));
  if (auto why = refusal(st)) return fail(*why);
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (how == OpenFor::truncate && st.st_size != 0 && ::ftruncate(out.fd.get(), 0) != 0)
    return fail(error_text(errno));
  // Only there to keep the open from blocking on a FIFO; writes to the file may block.
  if (::fcntl(out.fd.get(), F_SETFL, flags & O_APPEND) != 0) return fail(error_text(errno));
  return out;
}

}  // namespace velmar::fsx
