#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace velmar::fsx {

std::string error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return error_text(ec.value());
  return ec.message();
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.get() < 0) return fail(error_text(errno));
  if (auto w = write_all(f.get(), bytes); !w) return w;
  if (::close(f.release()) != 0) return fail(error_text(errno));
  return {};
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (f.get() < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(error_text(EFBIG));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read; the bound holds all the same.
    if (out.size() > max_bytes) return fail(error_text(EFBIG));
  }
  return out;
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd f;
  fs::path tmp;
  for (int attempt = 0; f.get() < 0; ++attempt) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    tmp = dir / ("." + path.filename().string() + ".tmp-" + suffix);
    f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.get() < 0 && (errno != EEXIST || attempt >= 16)) return fail(error_text(errno));
  }
  auto abandon = [&](int err) {
    f.reset();
    ::unlink(tmp.c_str());
    return fail(error_text(err));
  };
  if (auto w = write_all(f.get(), bytes); !w) {
    f.reset();
    ::unlink(tmp.c_str());
    return w;
  }
  // Exactly `mode`, whatever the umask: .env must never be readable by others.
  if (::fchmod(f.get(), mode) != 0) return abandon(errno);
  if (::fsync(f.get()) != 0) return abandon(errno);
  if (::close(f.release()) != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace velmar::fsx
