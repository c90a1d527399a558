// Archives made to attack the installer, and what killed runs leave on disk: nothing is
// written outside the install directory, the user's files and the next update survive, and
// a broken archive is never installed as good. Every archive is made here, by the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <stop_token>

#include "commands/env_file.hpp"
#include "commands/installed_marker.hpp"
#include "extract_fixtures.hpp"

namespace velmar {
namespace {

using namespace testing::extract;
using commands::ExtractStep;

const std::string kStopped = "Extraction stopped: the installer is closing";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- names the installer writes later --------------------------------------------------------

TEST(extract_hostile, reserved_top_level_names_take_only_regular_files) {
  // The temporary names are those through which the installer replaces a file.
  const std::vector<std::string> names = {".env",
                                          ".installed",
                                          ".installed.tmp",
                                          "..env.tmp-0123456789abcdef",
                                          ".velmar.yml.tmp-0123456789abcdef",
                                          "velmar.yml",
                                          "velmar.yml.bak.1700000000"};
  // One way for an archive to occupy a name. The builder gets the reserved name and a folder
  // outside the install directory and returns the entries that go in front of the release's own.
  struct Kind {
    const char* name;
    std::function<std::vector<TarEntry>(const std::string& at, const fs::path& outside)> entries;
    bool extracted;  // only a regular file is
  };
  const Kind kinds[] = {
      {"link to a file outside",
       [](const std::string& at, const fs::path& out) {
         // For a symlink or hard link entry the data field is the target. If this link were
         // created, a later write to the name that followed it would end in secret.txt.
         return std::vector<TarEntry>{{at, (out / "secret.txt").string(), TarEntry::symlink}};
       },
       false},
      {"link to a folder outside",
       [](const std::string& at, const fs::path& out) {
         return std::vector<TarEntry>{{at, out.string(), TarEntry::symlink}};
       },
       false},
      {"link reached through self -> .",
       [](const std::string& at, const fs::path& out) {
         // self leads back to the install directory, so self/.env is .env under another spelling.
         // A check of the entry's text alone would let it by; where the path really ends has to
         // count.
         return std::vector<TarEntry>{
             {"self", ".", TarEntry::symlink},
             {"self/" + at, (out / "secret.txt").string(), TarEntry::symlink}};
       },
       false},
      {"hard link to a release file",
       [](const std::string& at, const fs::path&) {
         // bin/x is an ordinary file and may be extracted. A hard link at the reserved name would
         // share its data, so writing one in place would change the other.
         return std::vector<TarEntry>{{"bin/x", "release"}, {at, "bin/x", TarEntry::hardlink}};
       },
       false},
      {"folder with a file in it",
       [](const std::string& at, const fs::path&) {
         return std::vector<TarEntry>{{at, "", TarEntry::dir}, {at + "/inside", "x"}};
       },
       false},
      {"folder made through self -> .",
       [](const std::string& at, const fs::path&) {
         return std::vector<TarEntry>{{"self", ".", TarEntry::symlink},
                                      {"self/" + at + "/in", "x"}};
       },
       false},
      {"FIFO",
       [](const std::string& at, const fs::path&) {
         return std::vector<TarEntry>{{at, "", TarEntry::fifo}};
       },
       false},
      {"regular file",
       [](const std::string& at, const fs::path&) {
         return std::vector<TarEntry>{{at, "shipped"}};
       },
       true},
  };
  for (const std::string& name : names) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(name + ", " + kind.name);
      Install s;
      s.old_installation();
      const fs::path outside = s.home / "outside";
      testing::write_bytes(outside / "secret.txt", "secret");
      // Taken before the extraction. old_installation() does not create the three temporary names,
      // so for those this is "missing", and the comparison below demands that nothing appears
      // there.
      const std::string users_copy = describe(s.install / name);
      std::vector<TarEntry> entries = kind.entries(name, outside);
      entries.insert(entries.end(), kRelease.begin(), kRelease.end());

      ASSERT_EQ(outcome(s.extract(s.tar("r.tar.gz", entries))), "");
      // The last event is the closing one, so the final count stands just before it. One planted
      // entry and the four of kRelease make 5; the kinds with two planted entries make 6.
      EXPECT_EQ(s.events.end()[-2], progress(entries.size()));  // skipped ones are counted
      // Skipped: the user's copy is carried over as for an archive without the name.
      // A shipped .env is the owner's alone, as every .env is. The marker is the installer's
      // own record: a release never brings one.
      const std::string shipped = name == ".env" ? "file 384 shipped" : "file 420 shipped";
      // describe() gives the mode in decimal: 384 is 0600 and 420 is 0644. The new content is
      // expected for a regular file at six of the seven names; .installed keeps the user's copy
      // even then.
      EXPECT_EQ(describe(s.install / name),
                kind.extracted && name != ".installed" ? shipped : users_copy);

      // The writers that come later in the wizard write nothing outside.
      EXPECT_EQ(outcome(commands::write_installed("2.0.0", {.env = s.env()})), "");
      // write_env_file() runs after write_installed() on the tree just extracted. Had a link
      // survived at .env and been followed, the key would land in the folder outside, which the
      // snapshot at the end of the loop would show.
      auto env = commands::write_env_file({.openai = "sk-new"}, {.env = s.env()});
      ASSERT_TRUE(env.has_value()) << env.error();
      EXPECT_EQ(stat_of(s.install / ".env").st_mode & 07777, 0600u);
      EXPECT_NE(testing::read_bytes(s.install / ".env").find("OPENAI_API_KEY=sk-new"),
                std::string::npos);
      EXPECT_EQ(snapshot(outside),
                (std::map<std::string, std::string>{{"secret.txt", "file 420 secret"}}));
    }
  }
}

// Zip says what an entry is in other ways than tar: by a Unix mode such as 0120777 for a link, by
// a trailing slash for a folder, or by a name that puts a file below .env. The first four cases
// must leave the user's .env as it was, and the last replaces it at 0600.
TEST(extract_hostile, zip_entries_at_reserved_names_are_regular_files_or_nothing) {
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string env;  // .env afterwards
  };
  const std::string users =
      "file 384 # mine\r\nOPENAI_API_KEY=sk-old\r\nVELMAR_PORT_PLAYGROUND=16000\n";
  const Case cases[] = {
      {"a link entry", {{".env", "/etc/passwd", ZipMethod::store, 0120777}}, users},
      {"a folder entry", {{".env/", "", ZipMethod::store, 040755}}, users},
      {"a file below the name", {{".env/x", "x"}}, users},
      {"a file below, backslashes", {{".env\\x", "x"}}, users},
      {"a regular file", {{".env", "A=1\n"}}, "file 384 A=1\n"},  // the key file is owner-only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    std::vector<ZipEntry> entries = c.entries;
    entries.push_back({"bin/tool", "tool"});
    ASSERT_EQ(outcome(s.extract(s.zip("r.zip", entries))), "");
    EXPECT_EQ(s.events.end()[-2], progress(entries.size()));
    EXPECT_EQ(describe(s.install / ".env"), c.env);
  }
}

// The folder must not exist afterwards, whatever spelling leads to it. The cases name it directly,
// as a folder, a file or a link, through a link to the install directory, behind ./ and with a
// backslash in a zip. No old installation is set up, so whatever is at pids afterwards was put
// there by the extraction.
TEST(extract_hostile, pids_folder_is_never_extracted) {
  struct Case {
    const char* name;
    std::function<fs::path(Install&)> archive;
    size_t entries;
  };
  const Case cases[] = {
      {"a pid file",
       [](Install& s) {
         return s.tar("r.tar.gz", {{"pids/launcher.pid", "1"}});
       },
       1},
      {"the folder, then a file in it",
       [](Install& s) {
         return s.tar("r.tar.gz", {{"pids", "", TarEntry::dir}, {"pids/launcher.pid", "1"}});
       },
       2},
      {"a file named pids",
       [](Install& s) {
         return s.tar("r.tar.gz", {{"pids", "x"}});
       },
       1},
      {"a link named pids",
       [](Install& s) {
         return s.tar("r.tar.gz", {{"pids", "/tmp", TarEntry::symlink}});
       },
       1},
      {"through self -> .",
       [](Install& s) {
         return s.tar("r.tar.gz",
                      {{"self", ".", TarEntry::symlink}, {"self/pids/launcher.pid", "1"}});
       },
       2},
      {"behind ./",
       [](Install& s) {
         return s.tar("r.tar.gz", {{"./pids/launcher.pid", "1"}});
       },
       1},
      {"in a zip",
       [](Install& s) {
         return s.zip("r.zip", {{"pids/launcher.pid", "1"}, {"pids\\other.pid", "2"}});
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    ASSERT_EQ(outcome(s.extract(c.archive(s))), "");
    EXPECT_EQ(s.events.end()[-2], progress(c.entries));
    EXPECT_EQ(describe(s.install / "pids"), "missing");
  }
}

TEST(extract_hostile, no_entry_changes_the_install_directory_mode) {
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;  // INSTALL stands for the install directory
  };
  // Each case names the install directory itself in a different spelling and asks for 0777. Taken
  // at its word, the entry would make the directory writable by everyone.
  const Case cases[] = {
      {"self -> . then self/",
       {{"self", ".", TarEntry::symlink}, {"self/", "", TarEntry::dir, 0777}}},
      {"self -> . then self/.",
       {{"self", ".", TarEntry::symlink}, {"self/.", "", TarEntry::dir, 0777}}},
      {"a chain of links",
       {{"x", "y", TarEntry::symlink},
        {"y", ".", TarEntry::symlink},
        {"x/", "", TarEntry::dir, 0777}}},
      {"an absolute link", {{"me", "INSTALL", TarEntry::symlink}, {"me", "", TarEntry::dir, 0777}}},
      {"./", {{"./", "", TarEntry::dir, 0777}}},
      {".", {{".", "", TarEntry::dir, 0777}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    std::vector<TarEntry> entries = c.entries;
    for (auto& e : entries)
      if (e.data == "INSTALL") e.data = s.install.string();
    entries.push_back({"sub", "", TarEntry::dir, 0777});  // an ordinary folder does get its mode
    ASSERT_EQ(outcome(s.extract(s.tar("r.tar.gz", entries))), "");
    // With the umask at 022 a directory created with 0777 comes out as 0755. sub, on the other
    // hand, ends at the full 0777, so an entry's mode is applied as given and not cut by the
    // umask.
    EXPECT_EQ(stat_of(s.install).st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(s.install / "sub").st_mode & 07777, 0777u);
  }
}

TEST(extract_hostile, entries_nested_beyond_the_limit_are_unpack_errors) {
  // repeat() leaves a trailing slash, so 127 folders and the file name make 128 components, the
  // largest depth that must work. The folder cases add a slash to the 129-component path, which
  // adds no component.
  const std::string at_limit = repeat("d/", 127) + "f";  // 128 components
  const std::string too_deep = repeat("d/", 128) + "f";  // 129
  struct Case {
    const char* name;
    std::function<fs::path(Install&)> archive;
    std::string error_prefix;  // empty: succeeds
  };
  const Case cases[] = {
      {"tar file at the limit",
       [&](Install& s) {
         return s.tar("r.tar.gz", {{at_limit, "x"}});
       },
       ""},
      {"tar file one deeper",
       [&](Install& s) {
         return s.tar("r.tar.gz", {{too_deep, "x"}});
       },
       "tar.gz extraction failed: tar entry unpack failed: "},
      {"tar folder one deeper",
       [&](Install& s) {
         return s.tar("r.tar.zst", {{too_deep + "/", "", TarEntry::dir}},
                      testing::Compression::zstd);
       },
       "tar.zst extraction failed: tar entry unpack failed: "},
      {"tar file 5,000 deep",
       [&](Install& s) {
         return s.tar("r.tar.gz", {{repeat("d/", 5000) + "f", "x"}});
       },
       "tar.gz extraction failed: tar entry unpack failed: "},
      {"zip file at the limit",
       [&](Install& s) {
         return s.zip("r.zip", {{at_limit, "x"}});
       },
       ""},
      {"zip file one deeper",
       [&](Install& s) {
         return s.zip("r.zip", {{too_deep, "x"}});
       },
       "Failed to create parent dir: "},
      {"zip folder one deeper",
       [&](Install& s) {
         return s.zip("r.zip", {{too_deep + "/", "", ZipMethod::store, 040755}});
       },
       "Failed to create dir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    const auto before = snapshot(s.install);
    const std::string error = outcome(s.extract(c.archive(s)));
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_NE(error.find("more than 128 path components"), std::string::npos) << error;
    // The 5,000-deep name is 10,001 bytes long, so the message cannot repeat such a name whole.
    EXPECT_LT(error.size(), 1000u);
    EXPECT_EQ(snapshot(s.install), before);
    EXPECT_FALSE(fs::exists(s.backup));
  }
}

// ---- broken archives -------------------------------------------------------------------------

std::string raw_tar(const std::vector<TarEntry>& entries) {
  testing::ScratchDir dir;
  testing::write_tar(dir / "raw.tar", entries, testing::Compression::none);
  return testing::read_bytes(dir / "raw.tar");
}

// One gzip member; level 0 stores the data as it is, so a damaged byte in it changes the
// data without upsetting the decoder: only the checksum can tell.
std::string gzip(const std::string& data, int level) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  return testing::detail::deflate_bytes(data, level, 16 + MAX_WBITS);
}

// One zstd frame that carries a checksum of its content.
std::string zstd(const std::string& data) {
  // zstd writes no content checksum unless asked, and without it a changed byte could decode to
  // wrong data unnoticed. The output starts at the bound for the worst case and is cut to the size
  // that ZSTD_compress2() returns.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size()));
  ZSTD_freeCCtx(c);
  return out;
}

std::string flipped(std::string s, size_t from, size_t count) {
  // Inverting all eight bits guarantees a different byte, whatever was there. The range has to lie
  // inside the string.
  for (size_t i = from; i < from + count; ++i) s[i] = static_cast<char>(~s[i]);
  return s;
}

TEST(extract_hostile, damage_past_the_tar_end_marker_is_an_error) {
  // Both files end before the damage in the cases below, so a reader that stopped at the tar end
  // marker would call the archives good.
  const std::string tar = raw_tar({{"a.txt", "the real file"}, {"b.txt", "another"}});
  // Data after the end marker, still inside the compressed stream, and more of it than the
  // installer decodes in one piece.
  const std::string tail = tar + noise(512 * 1024);
  const std::string gz = gzip(tail, 0), zst = zstd(tail);
  struct Case {
    const char* name;
    const char* suffix;
    std::string bytes;
    std::string error_prefix;  // empty: succeeds
  };
  // A gzip stream ends with four checksum bytes and four length bytes: size - 8 hits the first of
  // the checksum, size - 2 the third of the length. A zstd frame with a checksum ends with its
  // four bytes, so size - 2 hits that. Several zstd frames in a row are one valid stream, hence
  // the success with two and the errors when the second is cut or is no frame.
  const Case cases[] = {
      {"gzip, intact", "tar.gz", gz, ""},
      {"gzip, 50 bytes changed past the end marker", "tar.gz", flipped(gz, gz.size() - 1000, 50),
       "tar.gz extraction failed: tar entry read failed: corrupt gzip stream: "},
      {"gzip, checksum changed", "tar.gz", flipped(gz, gz.size() - 8, 1),
       "tar.gz extraction failed: tar entry read failed: corrupt gzip stream: "},
      {"gzip, length changed", "tar.gz", flipped(gz, gz.size() - 2, 1),
       "tar.gz extraction failed: tar entry read failed: corrupt gzip stream: "},
      {"gzip, cut short past the end marker", "tar.gz", gz.substr(0, gz.size() - 2000),
       "tar.gz extraction failed: tar entry read failed: unexpected end of the gzip stream"},
      {"zstd, intact", "tar.zst", zst, ""},
      {"zstd, two frames", "tar.zst", zstd(tar) + zstd(noise(1000)), ""},
      {"zstd, 50 bytes changed past the end marker", "tar.zst", flipped(zst, zst.size() - 1000, 50),
       "tar.zst extraction failed: tar entry read failed: "},
      {"zstd, checksum changed", "tar.zst", flipped(zst, zst.size() - 2, 1),
       "tar.zst extraction failed: tar entry read failed: corrupt zstd stream: "},
      {"zstd, second frame cut short", "tar.zst", zstd(tar) + zstd(noise(5000)).substr(0, 3000),
       "tar.zst extraction failed: tar entry read failed: unexpected end of the zstd stream"},
      {"zstd, bytes that are no frame after the first", "tar.zst", zstd(tar) + "not zstd",
       "tar.zst extraction failed: tar entry read failed: corrupt zstd stream: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    const auto before = snapshot(s.install);
    const fs::path src = s.scratch / (std::string("r.") + c.suffix);
    testing::write_bytes(src, c.bytes);
    const std::string error = outcome(s.extract(src));
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(testing::read_bytes(s.install / "a.txt"), "the real file");
      continue;
    }
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_EQ(s.events.back(), error_event(error));
    EXPECT_EQ(snapshot(s.install), before);
    EXPECT_FALSE(fs::exists(s.backup));
  }
}

// `n` central directory entries, each with its own name, all pointing at one local entry.
std::string zip_sharing_one_block(int n) {
  using testing::detail::put16, testing::detail::put32;
  // The result is one local header with its data, then n central directory entries, then the end
  // record. Checksum and sizes are true for the data, so they give no ground for refusing the
  // file.
  const std::string data = "shared data";
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  auto common = [&](std::string& s, const std::string& name) {
    put16(s, 20);
    put16(s, 0);
    put16(s, 0);  // stored
    put16(s, 0);
    put16(s, 0x0021);
    put32(s, crc);
    put32(s, static_cast<std::uint32_t>(data.size()));
    put32(s, static_cast<std::uint32_t>(data.size()));
    put16(s, static_cast<std::uint32_t>(name.size()));
    put16(s, 0);
  };
  std::string out;
  put32(out, 0x04034b50);
  common(out, "f0");
  out += "f0" + data;
  std::string central;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20u);
    common(central, name);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode goes in the upper half of the external attributes, and the 3 in the maker's
    // version above says that it is one.
    put32(central, 0100644u << 16);
    put32(central, 0);  // every entry's data is the first one's
    central += name;
  }
  // Taken before the central directory is appended, as this is the offset where it starts: 30
  // bytes of header, 2 of name and 11 of data give 43.
  const auto body = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is written for this disk and for the whole archive, in 16 bits each, so n must stay
  // below 65,535.
  put16(out, static_cast<std::uint32_t>(n));
  put16(out, static_cast<std::uint32_t>(n));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, body);
  put16(out, 0);
  return out;
}

// Fifteen listed entries over one block must not turn into fewer files without an error. The
// second half is the counter-check: fifteen entries with data of their own install as fifteen
// files.
TEST(extract_hostile, zip_extracts_every_listed_entry_or_fails) {
  Install s;
  s.old_installation();
  const auto before = snapshot(s.install);
  testing::write_bytes(s.scratch / "shared.zip", zip_sharing_one_block(15));
  const std::string error = outcome(s.extract(s.scratch / "shared.zip"));
  EXPECT_TRUE(error.starts_with("Invalid zip: the central directory lists 15 entries, but "))
      << error;
  EXPECT_EQ(snapshot(s.install), before);
  EXPECT_FALSE(fs::exists(s.backup));

  std::vector<ZipEntry> distinct;
  for (int i = 0; i < 15; ++i) distinct.push_back({"f" + std::to_string(i), "data"});
  Install t;
  ASSERT_EQ(outcome(t.extract(t.zip("r.zip", distinct))), "");
  EXPECT_EQ(snapshot(t.install).size(), 15u);
}

// ---- disk space ------------------------------------------------------------------------------

constexpr std::uint64_t kMiB = 1 << 20;

// Adds up the sizes of regular files, not the disk blocks they take. The error_code forms keep a
// missing root from throwing, so before the directory exists the sum is 0.
std::uint64_t bytes_below(const fs::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

TEST(extract_hostile, extraction_stops_before_the_disk_floor) {
  const std::string zeros(20 * kMiB, '\0');
  struct Case {
    const char* name;
    std::function<fs::path(Install&)> archive;
    bool fits;
  };
  std::vector<TarEntry> many;
  // 2,000 files of 4,096 bytes are about 7.8 MiB, over the 6 MiB allowed, though no file is large:
  // the check has to add up over the entries.
  for (int i = 0; i < 2000; ++i) many.push_back({"m/" + std::to_string(i), std::string(4096, 'x')});
  const Case cases[] = {
      {"tar.zst of zeros",
       [&](Install& s) {
         return s.tar("b.tar.zst", {{"bomb", zeros}}, testing::Compression::zstd);
       },
       false},
      {"tar.gz of zeros",
       [&](Install& s) {
         return s.tar("b.tar.gz", {{"bomb", zeros}});
       },
       false},
      {"zip of zeros",
       [&](Install& s) {
         return s.zip("b.zip", {{"bomb", zeros}});
       },
       false},
      {"many small files",
       [&](Install& s) { return s.tar("m.tar.zst", many, testing::Compression::zstd); }, false},
      {"a release that fits",
       [&](Install& s) {
         return s.tar("ok.tar.zst", {{"big", zeros.substr(0, 4 * kMiB)}},
                      testing::Compression::zstd);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    const auto before = snapshot(s.install);
    // A disk of 70 MiB that holds only what is unpacked: 6 MiB may be written.
    s.options.limits.free_space = [&](int) -> std::optional<std::uint64_t> {
      // Once the old installation has been moved aside, what is counted here is the new tree; the
      // archive lies outside the install directory. The min() keeps the unsigned subtraction from
      // wrapping round. 4 MiB written leaves 66 MiB free; the 6 MiB limit is reached at 64 MiB.
      return 70 * kMiB - std::min(70 * kMiB, bytes_below(s.install));
    };
    const fs::path src = c.archive(s);
    const std::string error = outcome(s.extract(src));
    if (c.fits) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_EQ(error, "Not enough disk space in " + s.install.string() + " to unpack the release");
    EXPECT_EQ(s.events.back(), error_event(error));
    EXPECT_EQ(snapshot(s.install), before);
    EXPECT_FALSE(fs::exists(s.backup));
  }

  // The file system's own figure by default.
  Install s;
  // free_space is left unset here. No real disk has 2 to the power 62 bytes free, so even the
  // small release is refused.
  s.options.limits.disk_floor = std::uint64_t{1} << 62;
  EXPECT_EQ(outcome(s.extract(s.tar("r.tar.gz", kRelease))),
            "Not enough disk space in " + s.install.string() + " to unpack the release");
}

TEST(extract_hostile, bomb_on_a_small_file_system_stops_at_the_floor) {
  Install s;
  const fs::path velmar = s.home / ".velmar";
  fs::create_directories(velmar);
  // Made before the mount and outside .velmar, so it takes no room on the small file system. Its
  // 40 MiB would fit in 80 MiB: a stop is due to the floor, not to a full disk.
  const fs::path bomb =
      s.tar("bomb.tar.zst", {{"bomb", std::string(40 * kMiB, '\0')}}, testing::Compression::zstd);
  // A file system of 80 MiB of its own, mounted in a mount namespace of the child alone.
  const std::string text = in_child({}, [&]() -> std::string {
    // The private flag keeps the new mount from spreading to the parent's namespace. Where one of
    // the calls is refused, the text starts with "no mount: " and the test is skipped, not failed.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", velmar.c_str(), "tmpfs", 0, "size=80m") != 0)
      return "no mount: " + fsx::error_text(errno);
    // The old installation has to be written after the mount, which hides whatever was in .velmar
    // before.
    s.old_installation();
    const auto before = snapshot(s.install);
    const std::string first = outcome(s.extract(bomb));
    // Looked at before the second extraction changes the tree. That one must then succeed on the
    // same file system, which shows that the bomb's space was given back.
    const bool restored = snapshot(s.install) == before && !fs::exists(s.backup);
    const std::string second = outcome(s.extract(s.tar("r.tar.gz", kRelease)));
    return first + "|" + (restored ? "restored" : "not restored") + "|" + second;
  });
  if (text.starts_with("no mount: "))
    GTEST_SKIP() << "this machine allows no tmpfs mount: " << text;
  EXPECT_EQ(text,
            "Not enough disk space in " + s.install.string() + " to unpack the release|restored|");
}

// ---- shutdown --------------------------------------------------------------------------------

TEST(extract_hostile, shutdown_is_honoured_in_every_phase) {
  // stale_backup starts the case from what a killed run leaves. fails tells whether the stop must
  // end the run with an error; once only the old installation is left to remove, the new one is in
  // place and the run succeeds.
  struct Case {
    const char* name;
    ExtractStep step;
    bool stale_backup;
    bool fails;
  };
  const Case cases[] = {
      {"while salvaging a stale backup", ExtractStep::salvaged_user_file, true, true},
      {"during extraction", ExtractStep::entry_done, false, true},
      {"while folder modes are applied", ExtractStep::dir_mode_applied, false, true},
      {"while the old installation is removed", ExtractStep::before_backup_removal, false, false},
  };
  // Two more folder entries, three with bin, so that a stop at the first applied mode leaves
  // others undone; reached == 1 would prove nothing with a single folder.
  std::vector<TarEntry> release = kRelease;
  release.push_back({"share", "", TarEntry::dir, 0755});
  release.push_back({"share/doc", "", TarEntry::dir, 0755});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    const auto user = s.user_files();
    if (c.stale_backup) {
      fs::rename(s.install, s.backup);
      testing::write_bytes(s.install / "partial", "left by a killed run");
    }
    const auto before = snapshot(s.home);
    std::stop_source stop;
    s.options.stop = stop.get_token();
    int reached = 0;
    // The stop comes from inside the run at a known step, on the first hit, so no timing is
    // involved. Later hits of the same step still count.
    s.options.on_step = [&](ExtractStep step) {
      if (step != c.step) return;
      ++reached;
      stop.request_stop();
    };
    const std::string error = outcome(s.extract(s.tar("r.tar.gz", release)));
    ASSERT_GE(reached, 1);
    if (c.fails) {
      EXPECT_EQ(error, kStopped);
      if (c.step != ExtractStep::salvaged_user_file) {
        EXPECT_EQ(reached, 1);  // nothing more of that phase after the stop
        EXPECT_EQ(s.events.back(), error_event(kStopped));
        EXPECT_EQ(snapshot(s.home), before);
      }
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(s.events.back(), kDone);
      // Kept to go back to: a rename, which a shutdown need not wait for.
      EXPECT_FALSE(fs::exists(s.backup));
      EXPECT_TRUE(fs::exists(s.home / ".velmar" / "previous" / ".installed"));
    }
    // The next extraction finds what the stop left and completes.
    s.options.stop = {};
    s.options.on_step = nullptr;
    ASSERT_EQ(outcome(s.extract(s.tar("r.tar.gz", release))), "");
    EXPECT_EQ(s.user_files(), user);
    EXPECT_FALSE(fs::exists(s.backup));
    EXPECT_FALSE(fs::exists(s.install / "partial"));
  }
}

// ---- clean-up that cannot lock the user out ----------------------------------------------------

// A folder tree no one may write to, as a release can ship it.
void read_only_tree(const fs::path& at) {
  testing::write_bytes(at / "ro/sub/f", "x");
  testing::write_bytes(at / "ro/g", "y");
  // Removing a name needs write permission on the folder that holds it, so an ordinary owner
  // cannot delete these trees until the modes are changed. The files are written first for the
  // same reason.
  fs::permissions(at / "ro/sub", static_cast<fs::perms>(0500));
  fs::permissions(at / "ro", static_cast<fs::perms>(0555));
}

TEST(extract_hostile, read_only_folders_are_removed_as_an_ordinary_user) {
  struct Case {
    const char* name;
    std::function<fs::path(Install&)> setup;  // returns the archive
    std::string error_prefix;
  };
  const std::vector<TarEntry> read_only_release = {
      {"ro/sub/f", "x"}, {"ro/sub", "", TarEntry::dir, 0500}, {"ro", "", TarEntry::dir, 0555}};
  const Case cases[] = {
      {"in the previous installation",
       [](Install& s) {
         read_only_tree(s.install);
         return s.tar("r.tar.gz", kRelease);
       },
       ""},
      {"in a stale backup",
       [](Install& s) {
         read_only_tree(s.install);
         fs::rename(s.install, s.backup);
         testing::write_bytes(s.install / "partial", "left by a killed run");
         return s.tar("r.tar.gz", kRelease);
       },
       ""},
      {"in a failed extraction",
       [&](Install& s) {
         // The changed checksum byte is found at the end of the stream, after the entries for the
         // read-only folders have been read, so a partial tree is there to be cleared away.
         const std::string gz = gzip(raw_tar(read_only_release), 6);
         testing::write_bytes(s.scratch / "bad.tar.gz", flipped(gz, gz.size() - 8, 1));
         return s.scratch / "bad.tar.gz";
       },
       "tar.gz extraction failed: tar entry read failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    const auto user = s.user_files();
    const fs::path src = c.setup(s);
    // The setup ran as root, so the files change hands before the child gives up its rights. As
    // root the extraction would ignore the modes and the case would prove nothing.
    give_to_nobody(s.home);
    const std::string error =
        in_child({.as_nobody = true}, [&] { return outcome(s.extract(src)); });
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
      EXPECT_EQ(error.find("could not be put back"), std::string::npos) << error;
      EXPECT_FALSE(fs::exists(s.install / "ro"));
    }
    EXPECT_EQ(s.user_files(), user);
    EXPECT_FALSE(fs::exists(s.backup));
  }
}

// A release 1,100 folders deep made of entries within the depth limit: each link leads to
// the deepest folder so far, and the next entries carry on below it.
std::vector<TarEntry> deep_release(size_t levels) {
  std::vector<TarEntry> out;
  const std::string step = repeat("d/", 100);
  out.push_back({step, "", TarEntry::dir});
  std::string deepest = step.substr(0, step.size() - 1);
  // For 1,100 levels the loop runs ten times, for depths 100 to 1,000, and makes L1 to L10. L2
  // points to L1 followed by a hundred d, so the folders on disk reach 1,100 deep while the
  // longest name, the leaf's, has 102 components, under the limit of 128.
  for (size_t depth = 100, k = 1; depth < levels; depth += 100, ++k) {
    const std::string link = "L" + std::to_string(k);
    out.push_back({link, deepest, TarEntry::symlink});
    out.push_back({link + "/" + step, "", TarEntry::dir});
    deepest = link + "/" + step.substr(0, step.size() - 1);
  }
  out.push_back({deepest + "/leaf.txt", "deep"});
  return out;
}

TEST(extract_hostile, trees_deeper_than_the_open_file_limit_are_removed) {
  // Far fewer descriptors than folder levels: a removal that keeps one open for every level on the
  // way down would run out.
  constexpr rlim_t kFiles = 64;
  struct Case {
    const char* name;
    // Runs in the child; returns the texts of its calls.
    std::function<std::string(Install&)> run;
    // The text joins the outcomes of two extractions with a bar. An empty outcome is success, so
    // "|" means both worked and "failed|" that the first failed as intended and the next worked.
    std::string expected;
  };
  const Case cases[] = {
      {"a deep release replaced by an update",
       [](Install& s) {
         const std::string first = outcome(s.extract(s.tar("deep.tar.gz", deep_release(1100))));
         return first + "|" + outcome(s.extract(s.tar("r.tar.gz", kRelease)));
       },
       "|"},
      {"a deep stale backup",
       [](Install& s) {
         const std::string first = outcome(s.extract(s.tar("deep.tar.gz", deep_release(1100))));
         fs::rename(s.install, s.backup);
         fs::create_directories(s.install);
         return first + "|" + outcome(s.extract(s.tar("r.tar.gz", kRelease)));
       },
       "|"},
      {"a deep partial tree of a failed extraction",
       [](Install& s) {
         auto entries = deep_release(1100);
         entries.push_back({"bad", "missing/target", TarEntry::hardlink});
         const std::string first = outcome(s.extract(s.tar("deep.tar.gz", entries)));
         // The text has to go through a pipe, so the check is made in the child and boiled down to
         // one word. If it does not hold, the full error comes back and shows in the failure.
         const bool reported = first.starts_with(
                                   "tar.gz extraction failed: tar entry unpack "
                                   "failed: hard link target of ") &&
                               first.find("could not be put back") == std::string::npos;
         return std::string(reported ? "failed" : first) + "|" +
                outcome(s.extract(s.tar("r.tar.gz", kRelease)));
       },
       "failed|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    const auto user = s.user_files();
    // The child has its own copy of s but the same disk. What it leaves in the scratch home can be
    // checked afterwards; s.events and other members keep the parent's values.
    EXPECT_EQ(in_child({.max_files = kFiles}, [&] { return c.run(s); }), c.expected);
    EXPECT_EQ(s.user_files(), user);
    EXPECT_FALSE(fs::exists(s.backup));
    EXPECT_TRUE(fs::exists(s.install / "bin/velmar-launcher"));
  }
}

TEST(extract_hostile, non_files_where_user_files_belong_are_replaced) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  const Kind kinds[] = {
      {"folder with a file in it",
       [](const fs::path& at, const fs::path&) { testing::write_bytes(at / "x", "x"); }},
      {"link to a file outside",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "secret.txt", at); }},
      {"dangling link",
       [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); }},
      {"FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
  };
  for (const char* name : {".env", ".installed", "velmar.yml"}) {
    for (const Kind& kind : kinds) {
      // A killed run left the install directory holding a partial extraction with this at
      // the name, and the user's files in the backup.
      SCOPED_TRACE(std::string(name) + " in the partial tree, " + kind.name);
      Install s;
      s.old_installation();
      const auto user = s.user_files();
      const fs::path outside = s.home / "outside";
      testing::write_bytes(outside / "secret.txt", "KEY=outside\n");
      fs::rename(s.install, s.backup);
      fs::create_directories(s.install);
      // The salvage meets this object where the user's file has to go. It must be removed itself,
      // not followed: the file outside, checked below, would change if a link were written
      // through.
      kind.plant(s.install / name, outside);
      ASSERT_EQ(outcome(s.extract(s.tar("r.tar.gz", kRelease))), "");
      EXPECT_EQ(s.user_files(), user);
      EXPECT_FALSE(fs::exists(s.backup));
      EXPECT_EQ(testing::read_bytes(outside / "secret.txt"), "KEY=outside\n");
      EXPECT_TRUE(commands::write_env_file({.openai = "sk-new"}, {.env = s.env()}).has_value());
    }
    for (const Kind& kind : kinds) {
      // The same in the previous installation itself: no user file there, nothing to carry,
      // but for the user's own link to their own file at .env or velmar.yml, which is kept.
      SCOPED_TRACE(std::string(name) + " in the previous installation, " + kind.name);
      Install s;
      const fs::path outside = s.home / "outside";
      testing::write_bytes(outside / "secret.txt", "KEY=outside\n");
      fs::create_directories(s.install);
      kind.plant(s.install / name, outside);
      // The names are wrapped in std::string as comparing two char pointers would compare
      // addresses. Just two of the twelve combinations keep the link, .env and velmar.yml with a
      // link to an existing file; a dangling link is dropped like the rest.
      const bool users_link =
          kind.name == std::string("link to a file outside") && name != std::string(".installed");
      ASSERT_EQ(outcome(s.extract(s.tar("r.tar.gz", kRelease))), "");
      EXPECT_EQ(describe(s.install / name),
                users_link ? "link " + (outside / "secret.txt").string() : "missing");
      EXPECT_FALSE(fs::exists(s.backup));
      EXPECT_EQ(testing::read_bytes(outside / "secret.txt"), "KEY=outside\n");
    }
  }
}

TEST(extract_hostile, env_is_owner_only_after_a_salvage_or_carry_over) {
  struct Case {
    const char* name;
    std::string in_install;  // a partial extraction's .env, shipped 0644; empty: none
    std::string in_backup;   // the user's .env, 0644 as an old release shipped it
    bool stale;              // left by a killed run, or an ordinary update
    std::string expected;
  };
  // Salvage merges by key. In the first case A=1 is in the partial tree and the backup's
  // OPENAI_API_KEY is appended after it; in the second the key is there already and is not added
  // twice.
  const Case cases[] = {
      {"salvage adds the backup's keys", "A=1\n", "OPENAI_API_KEY=sk\n", true,
       "A=1\nOPENAI_API_KEY=sk\n"},
      {"salvage with nothing to add", "OPENAI_API_KEY=sk\n", "OPENAI_API_KEY=sk\n", true,
       "OPENAI_API_KEY=sk\n"},
      {"salvage moves the backup's copy", "", "OPENAI_API_KEY=sk\n", true, "OPENAI_API_KEY=sk\n"},
      {"update carries the copy over", "", "OPENAI_API_KEY=sk\n", false, "OPENAI_API_KEY=sk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.write(".env", c.in_backup, 0644);
    if (c.stale) {
      fs::rename(s.install, s.backup);
      fs::create_directories(s.install);
      if (!c.in_install.empty()) s.write(".env", c.in_install, 0644);
    }
    ASSERT_EQ(outcome(s.extract(s.tar("r.tar.gz", kRelease))), "");
    // Both copies start at 0644, so 384, which is 0600, shows that the mode was tightened on
    // whichever route the file took.
    EXPECT_EQ(describe(s.install / ".env"), "file 384 " + c.expected);
  }
}

TEST(extract_hostile, a_failed_restore_is_reported_and_salvaged_next_time) {
  Install s;
  s.old_installation();
  const auto user = s.user_files();
  const fs::path velmar = s.home / ".velmar";
  // a.txt sets off the chmod when it is done; the hard link to a missing target then fails the run
  // at a point where it can no longer roll back.
  const fs::path bad =
      s.tar("bad.tar.gz", {{"a.txt", "a"}, {"b", "missing/target", TarEntry::hardlink}});
  give_to_nobody(s.home);
  // After the first entry the folder holding the install directory can no longer be
  // written to: the partial tree cannot go and the backup cannot come back.
  s.options.on_step = [&](ExtractStep step) {
    // The callback runs in the child as the ordinary user, who may change this mode because
    // give_to_nobody() made them the owner. Renaming or removing install or backup needs write
    // permission on this folder, and 0555 takes it away.
    if (step == ExtractStep::entry_done) ::chmod(velmar.c_str(), 0555);
  };
  const std::string error = in_child({.as_nobody = true}, [&] { return outcome(s.extract(bad)); });
  EXPECT_TRUE(
      error.starts_with("tar.gz extraction failed: tar entry unpack failed: hard link "
                        "target of "))
      << error;
  EXPECT_NE(error.find("; the previous installation could not be put back (it is kept in " +
                       s.backup.string() + "): "),
            std::string::npos)
      << error;
  EXPECT_TRUE(fs::exists(s.backup / ".env"));

  ::chmod(velmar.c_str(), 0755);
  s.options.on_step = nullptr;
  const fs::path good = s.tar("r.tar.gz", kRelease);
  EXPECT_EQ(in_child({.as_nobody = true}, [&] { return outcome(s.extract(good)); }), "");
  EXPECT_EQ(s.user_files(), user);
  EXPECT_FALSE(fs::exists(s.backup));
  EXPECT_TRUE(fs::exists(s.install / "bin/velmar-launcher"));
}

TEST(extract_hostile, directory_entries_take_memory_once_per_distinct_directory) {
  // Twenty components of about a hundred characters come to 2,029 bytes. Kept once per entry,
  // 2,000 of them would take some 4 MB, far over the 64 KiB set below; kept once per directory
  // they fit.
  std::string deep;
  for (int i = 0; i < 20; ++i)
    deep += (deep.empty() ? "" : "/") + std::to_string(i) + repeat("d", 99);
  std::vector<TarEntry> repeated;
  for (int i = 0; i < 2000; ++i)
    repeated.push_back({deep, "", TarEntry::dir, i == 1999 ? 0700u : 0755u});
  // At 241 to 243 bytes each, the 300 names come to 72,790 bytes, over the 65,536 allowed, though
  // a single name is shorter than the deep path.
  std::vector<TarEntry> distinct;
  for (int i = 0; i < 300; ++i)
    distinct.push_back({std::to_string(i) + repeat("d", 240), "", TarEntry::dir});
  struct Case {
    const char* name;
    const std::vector<TarEntry>& entries;
    bool fits;
  };
  const Case cases[] = {{"one deep path named 2000 times", repeated, true},
                        {"300 distinct long names", distinct, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.options.limits.max_directory_bytes = 64 << 10;
    s.old_installation();
    const auto before = snapshot(s.install);
    auto r = s.extract(s.tar("r.tar.zst", c.entries, testing::Compression::zstd));
    if (c.fits) {
      ASSERT_EQ(r, Result<void>{});
      // The first 1,999 entries ask for 0755 and the last for 0700, so keeping one record per
      // directory must not mean keeping the first.
      EXPECT_EQ(stat_of(s.install / deep).st_mode & 0777, 0700u) << "the last entry wins";
    } else {
      EXPECT_TRUE(outcome(r).starts_with("tar.zst extraction failed: tar entry unpack failed: "))
          << outcome(r);
      EXPECT_NE(outcome(r).find("more directories than an extraction keeps track of"),
                std::string::npos)
          << outcome(r);
      EXPECT_EQ(snapshot(s.install), before);
    }
  }
}

TEST(extract_hostile, entry_names_are_read_up_to_a_limit_for_the_whole_archive) {
  std::vector<TarEntry> tar;
  std::vector<ZipEntry> zip;
  // The names come to about 20,400 bytes, between the two limits tried below: 10,000 must refuse
  // the archive and 100,000 must let it through. No single name is longer than 205 bytes, so it is
  // the sum that counts.
  for (int i = 0; i < 100; ++i) {
    tar.push_back({"d/" + std::to_string(i) + repeat("n", 200), "", TarEntry::dir});
    zip.push_back(
        {"d/" + std::to_string(i) + repeat("n", 200) + "/", "", ZipMethod::store, 040755});
  }
  const std::string words = "the entry names take more than 10000 bytes";
  for (bool as_zip : {false, true}) {
    SCOPED_TRACE(as_zip ? "zip" : "tar");
    Install s;
    s.old_installation();
    const auto before = snapshot(s.install);
    s.options.limits.max_name_bytes = 10'000;
    auto r = s.extract(as_zip ? s.zip("r.zip", zip)
                              : s.tar("r.tar.zst", tar, testing::Compression::zstd));
    EXPECT_EQ(outcome(r), as_zip ? "Zip index error: " + words
                                 : "tar.zst extraction failed: tar entry read failed: " + words);
    EXPECT_EQ(snapshot(s.install), before);
    s.options.limits.max_name_bytes = 100'000;
    EXPECT_EQ(outcome(s.extract(as_zip ? s.zip("r2.zip", zip)
                                       : s.tar("r2.tar.zst", tar, testing::Compression::zstd))),
              "");
  }
}

}  // namespace
}  // namespace velmar
