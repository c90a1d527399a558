#pragma once
// Small archives written by the tests themselves: tar (gzip or zstd) through libarchive's
// writer, zip by hand so that entries can use any method and any stored name.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::testing {

namespace fs = std::filesystem;

struct TarEntry {
  enum Kind { file, dir, symlink, hardlink, fifo };
  std::string path;
  std::string data;  // contents, or the link target
  Kind kind = file;
  unsigned mode = 0644;
  std::time_t mtime = 1'600'000'000;
};

enum class Compression { gzip, zstd, none };

inline void write_tar(const fs::path& out, const std::vector<TarEntry>& entries,
                      Compression c = Compression::gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Names go out as the bytes given, whatever the locale.
  archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY");
  if (c == Compression::gzip)
    archive_write_add_filter_gzip(a);
  else if (c == Compression::zstd)
    archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    archive_entry_set_mtime(ae, e.mtime, 0);
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case TarEntry::fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a));
    if (e.kind == TarEntry::file && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

enum class ZipMethod : std::uint16_t { store = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipEntry {
  std::string name;  // stored as is: NULs, backslashes and ".." included
  std::string data;
  ZipMethod method = ZipMethod::deflate;
  std::uint32_t unix_mode = 0100644;
  std::uint16_t flags = 0;  // 0x0800: the name is UTF-8
  std::uint8_t host = 3;    // the system it was made on: 3 Unix (mode stored), 0 MS-DOS
};

namespace detail {

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Deflated `in`: a raw stream for negative `window_bits`, one gzip member for 16 + MAX_WBITS.
inline std::string deflate_bytes(const std::string& in, int level = 6, int window_bits = -15) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A bzip2 or zstd stream of `in`, made by libarchive's "raw" writer with that filter.
inline std::string filtered(const std::string& in, ZipMethod m) {
  std::string out;
  archive* a = archive_write_new();
  if (m == ZipMethod::bzip2)
    archive_write_add_filter_bzip2(a);
  else
    archive_write_add_filter_zstd(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_pathname(ae, "x");
  archive_write_header(a, ae);
  archive_write_data(a, in.data(), in.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace detail

inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  using detail::put16, detail::put32;
  std::string body, central;
  for (const auto& e : entries) {
    std::string packed;
    std::uint16_t needed = 20;
    switch (e.method) {
      case ZipMethod::store:
        packed = e.data;
        break;
      case ZipMethod::deflate:
        packed = detail::deflate_bytes(e.data);
        break;
      case ZipMethod::bzip2:
        packed = detail::filtered(e.data, e.method), needed = 46;
        break;
      case ZipMethod::zstd:
        packed = detail::filtered(e.data, e.method), needed = 63;
        break;
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const auto offset = static_cast<std::uint32_t>(body.size());
    auto common = [&](std::string& s) {
      put16(s, needed);
      put16(s, e.flags);
      put16(s, static_cast<std::uint16_t>(e.method));
      put16(s, 0);       // time
      put16(s, 0x0021);  // date: 1980-01-01
      put32(s, crc);
      put32(s, static_cast<std::uint32_t>(packed.size()));
      put32(s, static_cast<std::uint32_t>(e.data.size()));
      put16(s, static_cast<std::uint32_t>(e.name.size()));
      put16(s, 0);  // extra
    };
    put32(body, 0x04034b50);
    common(body);
    body += e.name;
    body += packed;

    put32(central, 0x02014b50);
    put16(central,
          (std::uint32_t{e.host} << 8) | 63u);  // Unix: the mode is in the external attributes
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One entry as "kind, mode and contents": "file 420 bytes", "dir 493", "link target", or
// "missing".
inline std::string describe(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  const std::string mode = std::to_string(st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) return "link " + fs::read_symlink(p).string();
  if (S_ISDIR(st.st_mode)) return "dir " + mode;
  if (!S_ISREG(st.st_mode)) return "special " + mode;
  return "file " + mode + " " + read_bytes(p);
}

// Everything below `root` as "path -> kind, mode and contents", for exact comparisons of
// whole trees. Empty for a missing root.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    out[fs::relative(it->path(), root).string()] = describe(it->path());
  return out;
}

}  // namespace velmar::testing
