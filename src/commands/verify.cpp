#include "commands/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "support/fs.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/written_digest.hpp"

namespace velmar::commands {

namespace {

// One fixed buffer keeps memory independent of the archive's size.
constexpr std::size_t kBufferSize = 64 * 1024;

std::atomic<std::uint64_t> bytes_read{0};

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

Result<bool> verify_sha256(const std::string& path, const std::string& expected_hash) {
  // Non-blocking so that a FIFO cannot hold the open (and the window) forever; only a
  // regular file is read, so a device such as /dev/zero cannot hold the reads either.
  fsx::Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.get() < 0) return fail("Failed to open file for verify: " + fsx::error_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return fail("Read error during verify: " + fsx::error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("Read error during verify: " + fsx::error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("Read error during verify: not a regular file");
  // Just downloaded by this process and untouched since: its digest was taken as it was written.
  if (auto hex = written_digest::take(path, written_digest::identity_of(st)))
    return equal_ignoring_ascii_case(*hex, expected_hash);
#if defined(POSIX_FADV_SEQUENTIAL)
  // The whole file is read once, front to back: let the kernel read ahead generously.
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

  sha256::Hasher hasher;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Read error during verify: " + fsx::error_text(errno));
    }
    if (n == 0) break;
    bytes_read += static_cast<std::uint64_t>(n);
    hasher.update(buffer.get(), static_cast<std::size_t>(n));
  }

  return equal_ignoring_ascii_case(hasher.hex_final(), expected_hash);
}

std::uint64_t verify_bytes_read() {
  return bytes_read;
}

}  // namespace velmar::commands
