/*
 * Runs the extract command against small tar and zip archives built on the spot and compares what
 * lands on disk, which events are sent and what error comes back. A test makes an Install, which
 * holds its own home, install, backup and scratch paths, arranges an old state there, builds an
 * archive and calls extract. Options have to be set before that call, since on_step, stop and
 * terminate act while it runs. A good run ends in kDone with no backup left at the usual path; a
 * failed one must leave the earlier state in place.
 */
#include "commands/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <set>
#include <stop_token>
#include <thread>

#include "extract_fixtures.hpp"
#include "launcher_fixtures.hpp"
#include "support/launcher_contract.hpp"

namespace velmar {
namespace {

using namespace testing::extract;
using commands::ExtractStep;

// Each pass uses a fresh Install, so a format cannot pass on files left by the one before. The
// long and short suffixes of gzip and zstd must give the same tree, modes, times and events.
TEST(extract, unpacks_tar_with_modes_and_times) {
  struct Case {
    const char* name;
    testing::Compression compression;
  };
  for (const Case& c :
       {Case{"r.tar.gz", testing::Compression::gzip}, Case{"r.tgz", testing::Compression::gzip},
        Case{"r.tar.zst", testing::Compression::zstd},
        Case{"r.tzst", testing::Compression::zstd}}) {
    SCOPED_TRACE(c.name);
    Install s;
    ASSERT_TRUE(s.extract(s.tar(c.name, kRelease, c.compression)).has_value());
    // kRelease has four entries. A quick run reports the first, then the final count, then the
    // end, so the counts 2 and 3 do not appear.
    EXPECT_EQ(s.events, (std::vector<Json>{progress(1), progress(4), kDone}));
    EXPECT_EQ(testing::read_bytes(s.install / "bin/velmar-launcher"), kRelease[1].data);
    EXPECT_EQ(testing::read_bytes(s.install / "share/doc/readme.txt"), "read me\n");
    // The mask 07777 covers setuid, setgid and sticky as well as the nine permission bits, so a
    // stray special bit would fail the comparison too.
    EXPECT_EQ(stat_of(s.install / "bin/velmar-launcher").st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(s.install / "share/doc/readme.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(stat_of(s.install / "share/empty").st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(s.install / "bin").st_mode & 07777, 0750u);
    // Directory times survive the files written into them afterwards.
    EXPECT_EQ(stat_of(s.install / "bin").st_mtime, 1'500'000'000);
    EXPECT_EQ(stat_of(s.install / "bin/velmar-launcher").st_mtime, 1'500'000'100);
    EXPECT_FALSE(fs::exists(s.backup));
    // Many decompressor blocks in one entry.
    const std::string big = noise(1'500'000);
    // This goes into the same Install, so it also runs as an update over the release just
    // unpacked.
    ASSERT_EQ(s.extract(s.tar(std::string("big-") + c.name, {{"big.bin", big}}, c.compression)),
              Result<void>{});
    EXPECT_EQ(testing::read_bytes(s.install / "big.bin"), big);
  }
}

// Setuid, setgid and sticky are dropped by keeping mode & 0777: 04755 becomes 0755 and 01777
// becomes 0777. The rest is applied exactly, which takes an explicit mode change, because the mode
// given when a file is created is cut by the umask.
TEST(extract, tar_applies_only_the_low_nine_permission_bits) {
  Install s;
  ASSERT_TRUE(s.extract(s.tar("r.tar.gz", {{"suid", "x", TarEntry::file, 04755},
                                           {"open", "x", TarEntry::file, 0777},
                                           {"sticky", "", TarEntry::dir, 01777}}))
                  .has_value());
  EXPECT_EQ(stat_of(s.install / "suid").st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(s.install / "open").st_mode & 07777, 0777u);  // despite the umask
  EXPECT_EQ(stat_of(s.install / "sticky").st_mode & 07777, 0777u);
}

// One archive mixes stored, deflated, bzip2 and zstd entries, so the method has to be chosen per
// entry and not once for the whole file.
TEST(extract, unpacks_zip_entries_of_every_method) {
  const std::string big(100'000, 'z');
  Install s;
  auto src = s.zip("r.zip", {{"bin/", "", ZipMethod::store, 040755},
                             {"bin/stored", "stored bytes", ZipMethod::store, 0100755},
                             {"bin/deflated", big, ZipMethod::deflate, 0100755},
                             {"doc/bzip2.txt", "bzip2 " + big, ZipMethod::bzip2},
                             {"doc/zstd.txt", "zstd " + big, ZipMethod::zstd}});
  ASSERT_EQ(s.extract(src), Result<void>{});
  // The directory entry "bin/" counts like a file, which makes five.
  EXPECT_EQ(s.events, (std::vector<Json>{progress(1), progress(5), kDone}));
  EXPECT_EQ(testing::read_bytes(s.install / "bin/stored"), "stored bytes");
  EXPECT_EQ(testing::read_bytes(s.install / "bin/deflated"), big);
  EXPECT_EQ(testing::read_bytes(s.install / "doc/bzip2.txt"), "bzip2 " + big);
  EXPECT_EQ(testing::read_bytes(s.install / "doc/zstd.txt"), "zstd " + big);
}

// An entry's mode is used only when its host says Unix, its type is not a link and a mode is
// present. Otherwise the file gets what the umask leaves of 0666. The strict umask makes the two
// outcomes easy to tell apart.
TEST(extract, zip_entries_made_on_unix_get_their_low_nine_permission_bits) {
  Install s;
  ScopedUmask umask(077);  // the stored bits are applied whole, as a tar entry's are
  ZipEntry from_windows{"bin/from-windows", "w", ZipMethod::store, 0100755};
  // The mode 0100755 stays in the entry, so getting the fallback here proves that the host field
  // decides and not the absence of a mode.
  from_windows.host = 0;
  ZipEntry no_mode{"bin/no-mode", "n", ZipMethod::store, 0};
  auto src = s.zip("r.zip", {{"./", "", ZipMethod::store, 040755},
                             {"bin/", "", ZipMethod::store, 040750},
                             {"bin/launcher", "#!/bin/sh\n", ZipMethod::store, 0100755},
                             {"bin/setuid", "s", ZipMethod::store, 0104755},
                             {"bin/sticky-dir/", "", ZipMethod::store, 041777},
                             {"doc/private", "p", ZipMethod::deflate, 0100640},
                             {"bin/link", "launcher", ZipMethod::store, 0120777},
                             from_windows,
                             no_mode});
  ASSERT_EQ(s.extract(src), Result<void>{});
  // 0666 & ~077 is 0600. With the more usual umask 022 it would be 0644.
  const mode_t fallback = 0666 & ~077;
  const std::map<std::string, mode_t> expected = {
      {"bin", 0750},
      {"bin/launcher", 0755},
      {"bin/setuid", 0755},
      {"bin/sticky-dir", 0777},
      {"doc/private", 0640},
      {"bin/link", fallback},
      {"bin/from-windows", fallback},
      {"bin/no-mode", fallback},
  };
  for (const auto& [rel, mode] : expected)
    EXPECT_EQ(stat_of(s.install / rel).st_mode & 07777, mode) << rel;
  // The "./" entry asks for 0755, yet the directory stays at 0777 & ~077 = 0700, because an entry
  // naming the install directory itself does not set its mode.
  EXPECT_EQ(stat_of(s.install).st_mode & 07777, 0700u)
      << "the install directory keeps its own mode";
}

// Zip names are cleaned and not refused: backslashes separate like slashes, a name ends at its
// first NUL, and "..", ".", a leading slash and a drive prefix are dropped. What is left is joined
// to the install directory. Tar entries with ".." are skipped instead, so the two formats must not
// share this rule.
TEST(extract, zip_names_are_cut_and_confined) {
  Install s;
  // The length 13 is needed to carry the NUL into the third name: 8 characters of good.txt, the
  // NUL, then 4 of .exe. Built from a plain literal, the string would stop at the NUL and test
  // nothing.
  auto src = s.zip("r.zip", {{"..\\evil\\x.txt", "x"},
                             {"/abs/y.txt", "y"},
                             {std::string("good.txt\0.exe", 13), "g"},
                             {"dir\\sub\\", "", ZipMethod::store, 040755},
                             {"./a/./b.txt", "b"},
                             {"C:\\win\\z.txt", "z"},
                             {"link", "target/of/link", ZipMethod::store, 0120777}});
  ASSERT_EQ(s.extract(src), Result<void>{});
  // Modes in a snapshot are decimal: 493 is 0755 and 420 is 0644. Comparing the whole map also
  // catches extra files. The link entry turns up as a regular file holding its target text, so a
  // zip cannot create symlinks.
  EXPECT_EQ(snapshot(s.install), (std::map<std::string, std::string>{
                                     {"evil", "dir 493"},
                                     {"evil/x.txt", "file 420 x"},
                                     {"abs", "dir 493"},
                                     {"abs/y.txt", "file 420 y"},
                                     {"good.txt", "file 420 g"},
                                     {"dir", "dir 493"},
                                     {"dir/sub", "dir 493"},
                                     {"a", "dir 493"},
                                     {"a/b.txt", "file 420 b"},
                                     {"win", "dir 493"},
                                     {"win/z.txt", "file 420 z"},
                                     {"link", "file 420 target/of/link"},
                                 }));
  // This is where "..\evil" would have landed had the ".." been followed.
  EXPECT_FALSE(fs::exists(s.home / ".velmar" / "evil"));
}

// The message is part of the contract: it names the step, the path where there is one, and the
// system error with its number. Each archive sets up its own conflict, the first entry taking a
// name that the second needs for something else.
TEST(extract, zip_errors_name_the_failed_step) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;  // INSTALL stands for the install directory
  };
  // In the last case both names are empty once ".." is dropped. The directory entry then means the
  // install directory and succeeds, while the file entry tries to open that directory for writing
  // and fails with error 21.
  const Case cases[] = {
      {"file where a directory is needed",
       {{"a", "file"}, {"a/b", "x"}},
       "Failed to create parent dir: Not a directory (os error 20)"},
      {"directory where a file is",
       {{"a", "file"}, {"a/", "", ZipMethod::store, 040755}},
       "Failed to create dir INSTALL/a: Not a directory (os error 20)"},
      {"file where a directory is",
       {{"d/", "", ZipMethod::store, 040755}, {"d", "x"}},
       "Failed to create file INSTALL/d: Is a directory (os error 21)"},
      {"a name with no normal component",
       {{"../", "x"}, {"..", "x"}},
       "Failed to create file INSTALL/: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    std::string expected = c.error;
    // The path differs for each Install, so it can only be filled in here. 7 is the length of
    // INSTALL, and a message without the word is compared as it stands.
    if (auto at = expected.find("INSTALL"); at != std::string::npos)
      expected.replace(at, 7, s.install.string());
    EXPECT_EQ(s.extract(s.zip("r.zip", c.entries)), Result<void>(fail(expected)));
    // The first entry had already been written, so its absence shows that a failed fresh install
    // removes its partial tree.
    EXPECT_FALSE(fs::exists(s.install));
  }
}

// An archive with no entries is valid. The final report is still sent, with the count 0, and an
// empty install directory is created.
TEST(extract, empty_zip_succeeds_with_no_entries) {
  Install s;
  auto r = s.extract(s.zip("empty.zip", {}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(s.events, (std::vector<Json>{progress(0), kDone}));
  EXPECT_TRUE(fs::is_directory(s.install));
  EXPECT_TRUE(fs::is_empty(s.install));
}

// The format is chosen from the name alone, with case taken into account, before anything on disk
// is looked at or moved.
TEST(extract, unknown_suffix_touches_nothing) {
  for (const char* name : {"r.tar.bz2", "r.TAR.GZ", "r.gz", "r.tar", "r.zip.part", "r"}) {
    SCOPED_TRACE(name);
    Install s;
    s.old_installation();
    // A leftover backup would normally be dealt with at the start of a run. It has to survive
    // here, which shows that the name check comes before that recovery.
    testing::write_bytes(s.backup / "stale", "left by a killed run");
    const auto before = snapshot(s.home);
    const std::string src = (s.scratch / name).string();
    // The content is a real archive, so the refusal can only come from the name.
    testing::write_tar(src, kRelease);
    const std::string message =
        "Unknown archive format for: " + src + ". Expected .tar.gz, .tar.zst, or .zip";
    EXPECT_EQ(s.extract(src), Result<void>(fail(message)));
    EXPECT_EQ(s.events, std::vector<Json>{error_event(message)});
    EXPECT_EQ(snapshot(s.home), before);
  }
}

// An update replaces the installation and does not merge into it: only known user files are taken
// from the old one, and the other old files disappear with it.
TEST(extract, update_carries_user_files_over) {
  struct Case {
    const char* name;
    std::vector<TarEntry> archive;
    std::string expected_config;
  };
  const std::string user_config = "version: \"1.0\"\nmine: {a: 1}\n";
  std::vector<TarEntry> with_config = kRelease;
  with_config.push_back({"velmar.yml", "shipped: true\n"});
  // A carried velmar.yml only fills a gap. If the release ships one, that copy stays and the
  // user's is not written over it.
  for (const Case& c : {Case{"archive without user files", kRelease, user_config},
                        Case{"archive's own velmar.yml wins", with_config, "shipped: true\n"}}) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    auto before = snapshot(s.install);
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", c.archive)), Result<void>{});
    auto after = snapshot(s.install);
    // Snapshot values hold type, mode and content, so this also checks that the carried files keep
    // their permissions.
    for (const char* f :
         {".env", ".installed", "velmar.yml.bak.1700000000", "velmar.yml.bak.1700000001"})
      EXPECT_EQ(after[f], before[f]) << f;
    EXPECT_EQ(testing::read_bytes(s.install / "velmar.yml"), c.expected_config);
    EXPECT_FALSE(fs::exists(s.install / "logs"));
    // The old layout had the launcher at the top level and the release has it under bin. Finding
    // the old one here would mean the two trees were mixed.
    EXPECT_FALSE(fs::exists(s.install / "velmar-launcher"));
    EXPECT_TRUE(fs::exists(s.install / "bin/velmar-launcher"));
    EXPECT_FALSE(fs::exists(s.backup));
    EXPECT_EQ(s.events.back(), kDone);
  }
}

// Failures of opening, decompression, archive structure and entry data are each run over an old
// installation and over nothing. In both cases the state afterwards must equal the state before,
// with one error event and no backup.
TEST(extract, failure_puts_the_previous_installation_back) {
  struct Case {
    const char* name;
    std::function<fs::path(Install&)> make;
    std::string error_prefix;
  };
  const std::string random = noise(400'000);
  const Case cases[] = {
      {"truncated gzip",
       [&](Install& s) {
         // A small entry comes before the large one, so there is something to write before the
         // data ends and something to undo afterwards.
         auto p = s.tar("cut.tar.gz", {{"a.txt", "a"}, {"noise.bin", random}, {"z.txt", "z"}});
         fs::resize_file(p, fs::file_size(p) / 2);
         return p;
       },
       "tar.gz extraction failed: "},
      {"not zstd at all",
       [&](Install& s) {
         // The error speaks of iterating entries because the bad stream is noticed when the first
         // tar header is read from it.
         testing::write_bytes(s.scratch / "bad.tar.zst", "plain text, not zstd");
         return s.scratch / "bad.tar.zst";
       },
       "tar.zst extraction failed: tar entries iteration failed: "},
      {"corrupt zip entry",
       [&](Install& s) {
         // The archive's structure is left intact and ok.txt is good, so the failure comes while
         // an entry is being extracted and not when the zip is opened.
         auto bytes = testing::zip_bytes({{"ok.txt", "fine"}, {"bad.bin", random}});
         const size_t data = bytes.find("bad.bin") + 7;  // the local header's name ends here
         // Inverting changes every one of these 100 bytes for certain, where a fixed value could
         // match what was there. Starting 100 bytes in keeps clear of the header.
         for (size_t i = data + 100; i < data + 200; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         testing::write_bytes(s.scratch / "corrupt.zip", bytes);
         return s.scratch / "corrupt.zip";
       },
       "Failed to extract file: "},
      {"not a zip",
       [&](Install& s) {
         testing::write_bytes(s.scratch / "bad.zip", "PK but not really a zip archive");
         return s.scratch / "bad.zip";
       },
       "Invalid zip: "},
      {"missing archive", [&](Install& s) { return s.scratch / "missing.tgz"; },
       "Cannot open archive "},
  };
  for (const Case& c : cases) {
    // The fresh case matters on its own: there is nothing to put back, so the install directory
    // must be gone and not left empty.
    for (bool update : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (update ? ", update" : ", fresh install"));
      Install s;
      if (update) s.old_installation();
      // Taken before the archive is made, which is harmless because the archives are written to
      // scratch and not into the install directory.
      const auto before = snapshot(s.install);
      const fs::path src = c.make(s);
      auto r = s.extract(src);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
      ASSERT_FALSE(s.events.empty());
      EXPECT_EQ(s.events.back(), error_event(r.error()));
      // Exactly one, so the error is not reported both where it arises and again where the run
      // ends.
      EXPECT_EQ(std::count(s.events.begin(), s.events.end(), error_event(r.error())), 1);
      EXPECT_EQ(snapshot(s.install), before);
      EXPECT_EQ(fs::exists(s.install), update);
      EXPECT_FALSE(fs::exists(s.backup));
    }
  }
  Install s;
  EXPECT_EQ(s.extract(s.scratch / "missing.tgz").error(),
            "Cannot open archive " + (s.scratch / "missing.tgz").string() +
                ": No such file or directory (os error 2)");
}

// A tar entry with ".." anywhere in its name is skipped whole, without failing the run. A leading
// slash, a drive prefix and "." parts are only stripped, so "/abs/file.txt" becomes abs/file.txt.
TEST(extract, tar_paths_are_confined_to_the_install_dir) {
  Install s;
  auto src = s.tar("r.tar.gz", {{"../escape.txt", "up"},
                                {"a/../../escape2.txt", "up"},
                                {"/abs/file.txt", "abs"},
                                {"./dot//file.txt", "dot"},
                                {"c:/drive.txt", "drive"},
                                {"./", "", TarEntry::dir, 0700},
                                {"plain.txt", "plain"}});
  ASSERT_EQ(s.extract(src), Result<void>{});
  // The last event is kDone, so index -2 from the end is the final count: all seven entries,
  // although two wrote nothing.
  EXPECT_EQ(s.events.end()[-2], progress(7));  // skipped entries count as processed
  // There is no "a" directory: the second entry is dropped before its parents are created.
  EXPECT_EQ(snapshot(s.install), (std::map<std::string, std::string>{
                                     {"abs", "dir 493"},
                                     {"abs/file.txt", "file 420 abs"},
                                     {"dot", "dir 493"},
                                     {"dot/file.txt", "file 420 dot"},
                                     {"drive.txt", "file 420 drive"},
                                     {"plain.txt", "file 420 plain"},
                                 }));
  EXPECT_FALSE(fs::exists(s.home / ".velmar" / "escape.txt"));
  EXPECT_FALSE(fs::exists(s.home / "escape2.txt"));
  EXPECT_NE(stat_of(s.install).st_mode & 0777, 0700u);  // "./" is the install dir itself
}

// Tar links are real links, unlike those in a zip. A symlink's target text is kept as given, even
// when it is absolute or leads nowhere. What is checked is where later entries would be written.
TEST(extract, tar_links_are_created_as_links_inside) {
  Install s;
  // Order counts: the hard link needs its target on disk already, and into-sub has to exist before
  // the entry that goes through it.
  auto src = s.tar("r.tar.gz", {{"sub/target.txt", "target"},
                                {"soft", "sub/target.txt", TarEntry::symlink},
                                {"hard", "sub/target.txt", TarEntry::hardlink},
                                {"into-sub", "sub", TarEntry::symlink},
                                {"into-sub/through.txt", "via a link that stays inside"},
                                {"dangling", "/nowhere/at/all", TarEntry::symlink}});
  ASSERT_EQ(s.extract(src), Result<void>{});
  EXPECT_EQ(fs::read_symlink(s.install / "soft"), "sub/target.txt");
  EXPECT_EQ(fs::read_symlink(s.install / "dangling"), "/nowhere/at/all");
  // Equal inode numbers prove a hard link, where equal content could also come from a copy.
  EXPECT_EQ(stat_of(s.install / "hard").st_ino, stat_of(s.install / "sub/target.txt").st_ino);
  EXPECT_EQ(testing::read_bytes(s.install / "sub/through.txt"), "via a link that stays inside");
}

// Making a link that points outside is allowed; using it is not. The run fails at the next entry
// that would pass through it, or at once for a hard link whose target lies outside. A failure ends
// the whole run, while a ".." in an entry's own name only skips that entry.
TEST(extract, nothing_is_written_outside_through_links) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;  // "OUT" stands for the outside directory
    bool fails;
  };
  // In the last case the second entry has the same name as the link. The link is replaced by a new
  // file, so the run succeeds and secret.txt keeps its content.
  const Case cases[] = {
      {"file through an absolute link",
       {{"out", "OUT", TarEntry::symlink}, {"out/evil.txt", "evil"}},
       true},
      {"file through a relative link",
       {{"out", "../../outside", TarEntry::symlink}, {"out/evil.txt", "evil"}},
       true},
      {"directory through a link",
       {{"out", "OUT", TarEntry::symlink}, {"out/d", "", TarEntry::dir}},
       true},
      {"link through a link",
       {{"out", "OUT", TarEntry::symlink}, {"out/l", "x", TarEntry::symlink}},
       true},
      {"hard link to an absolute path", {{"h", "OUT/secret.txt", TarEntry::hardlink}}, true},
      {"hard link with ..", {{"h", "../../outside/secret.txt", TarEntry::hardlink}}, true},
      {"hard link through a link",
       {{"out", "OUT", TarEntry::symlink}, {"h", "out/secret.txt", TarEntry::hardlink}},
       true},
      {"file replacing a link does not write through it",
       {{"x", "OUT/secret.txt", TarEntry::symlink}, {"x", "mine"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    const fs::path outside = s.home / ".velmar" / "outside";  // "../../outside" from inside
    testing::write_bytes(outside / "secret.txt", "secret");
    std::vector<TarEntry> entries = c.entries;
    // Only the data field is searched, which for links holds the target. 3 is the length of OUT.
    for (auto& e : entries)
      if (auto at = e.data.find("OUT"); at != std::string::npos)
        e.data.replace(at, 3, outside.string());
    auto r = s.extract(s.tar("r.tar.gz", entries));
    EXPECT_EQ(!r.has_value(), c.fails) << (r ? "" : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("tar.gz extraction failed: tar entry unpack failed: "))
          << r.error();
      EXPECT_FALSE(fs::exists(s.install));
    }
    // Checked after successes and failures alike, and against the full content, so neither a
    // changed secret nor a new file beside it can go unnoticed.
    EXPECT_EQ(snapshot(outside),
              (std::map<std::string, std::string>{{"secret.txt", "file 420 secret"}}));
  }
}

// Both ends of the range are covered: an interval longer than the run, and one of zero.
TEST(extract, progress_is_throttled_but_first_and_last_always_reported) {
  std::vector<TarEntry> tiny;
  for (int i = 0; i < 1000; ++i) tiny.push_back({"f/" + std::to_string(i), "x"});
  {
    Install s;  // the whole run falls within one interval
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", tiny)), Result<void>{});
    // The end report comes even though the interval has not passed, so a reader of the events
    // always sees the full count before the end.
    EXPECT_EQ(s.events, (std::vector<Json>{progress(1), progress(1000), kDone}));
  }
  {
    Install s;
    s.options.limits.progress_interval = std::chrono::milliseconds(0);
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", tiny)), Result<void>{});
    // With no throttling there are 1000 reports for entries, the closing report that repeats 1000,
    // and kDone: 1002 in all.
    ASSERT_EQ(s.events.size(), 1002u);
    for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(s.events[i], progress(i + 1));
    EXPECT_EQ(s.events[1000], progress(1000));
  }
}

// A run killed between moving the old installation aside and putting the new one in place leaves
// only the backup. The next run has to treat it as the previous installation, or the user's files
// would be lost when the backup is cleared.
TEST(extract, stale_backup_without_install_dir_becomes_the_installation) {
  Install s;
  s.old_installation();
  const auto user = snapshot(s.install);
  fs::rename(s.install, s.backup);  // killed right after moving it aside
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
  auto after = snapshot(s.install);
  for (const char* f : {".env", ".installed", "velmar.yml", "velmar.yml.bak.1700000000",
                        "velmar.yml.bak.1700000001"})
    EXPECT_EQ(after[f], user.at(f)) << f;
  EXPECT_FALSE(fs::exists(s.install / "logs"));
  EXPECT_FALSE(fs::exists(s.backup));
}

// Here both places hold something. The newer directory wins where they disagree, the backup fills
// in what is missing, and only then does the update replace the whole.
TEST(extract, stale_backup_user_files_are_salvaged_into_a_newer_install_dir) {
  Install s;
  s.old_installation();
  fs::rename(s.install, s.backup);
  // A partial extraction, and the .env a re-run of the wizard wrote into it.
  testing::write_bytes(s.install / "bin/half-written", "half");
  testing::write_bytes(s.install / ".env", "OPENAI_API_KEY=sk-new\nVELMAR_LOCAL_ONLY=true\n");
  fs::permissions(s.install / ".env", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});

  // The merge works key by key: the two newer lines keep their values and order, and
  // VELMAR_PORT_PLAYGROUND, found only in the backup, is added at the end.
  EXPECT_EQ(testing::read_bytes(s.install / ".env"),
            "OPENAI_API_KEY=sk-new\nVELMAR_LOCAL_ONLY=true\nVELMAR_PORT_PLAYGROUND=16000\n");
  EXPECT_EQ(stat_of(s.install / ".env").st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_bytes(s.install / "velmar.yml"), "version: \"1.0\"\nmine: {a: 1}\n");
  EXPECT_EQ(testing::read_bytes(s.install / ".installed"),
            R"({"version":"1.0.0","installed_at":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(testing::read_bytes(s.install / "velmar.yml.bak.1700000001"), "[]");
  // Salvaging keeps user files only, so the remains of the interrupted extraction do not reach the
  // new installation.
  EXPECT_FALSE(fs::exists(s.install / "bin/half-written"));
  EXPECT_FALSE(fs::exists(s.backup));
}

// Two copies of velmar.yml are joined so that a key found in only one of them survives and the
// newer copy wins for a key in both.
TEST(extract, stale_backup_configs_in_both_places_keep_every_key) {
  struct Case {
    const char* name;
    std::string newer, older;
    std::string expected;    // velmar.yml afterwards
    std::string kept_aside;  // the older copy as a velmar.yml.bak. file, if any
  };
  // The first case shows how deep the merge goes: workspace is in both, so the newer block is kept
  // whole and the old name is not looked at, while version and extra are appended. In the second,
  // every older key is already present and the file is not rewritten, which keeps its comment and
  // quotes.
  const Case cases[] = {
      {"merged by top-level key", "workspace:\n  name: mine\n",
       "version: \"1.0\"\nworkspace: {name: old}\nextra: [1, 2]\n",
       "workspace:\n  name: mine\nversion: \"1.0\"\nextra:\n  - 1\n  - 2\n", ""},
      {"nothing to add keeps the newer bytes", "# note\nversion: '1.0'\n", "version: \"2\"\n",
       "# note\nversion: '1.0'\n", ""},
      {"older copy not a mapping is kept aside", "version: '1.0'\n", "- a list\n",
       "version: '1.0'\n", "- a list\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    testing::write_bytes(s.backup / "velmar.yml", c.older);
    testing::write_bytes(s.install / "velmar.yml", c.newer);
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
    EXPECT_EQ(testing::read_bytes(s.install / "velmar.yml"), c.expected);
    std::vector<std::string> aside;
    // The suffix of the set-aside name is not fixed here, so the files are found by prefix and
    // compared by content. The empty list in the other cases shows that no needless copy is made.
    for (const auto& e : fs::directory_iterator(s.install))
      if (e.path().filename().string().starts_with("velmar.yml.bak."))
        aside.push_back(testing::read_bytes(e.path()));
    EXPECT_EQ(aside, c.kept_aside.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.kept_aside});
  }
}

// A pid file is only a hint, since its content may be old or damaged. Before a signal is sent, the
// number must be valid and belong to a running launcher that is not this process. Anything else is
// ignored and the update goes on.
TEST(extract, pid_file_naming_no_launcher_signals_nothing_and_waits_for_nothing) {
  // A process that is alive and is not the launcher, as a reused pid number would be.
  const pid_t bystander = ::fork();
  // The child never leaves this loop by itself, so it cannot run on into the test code. It ends
  // with the SIGKILL after the cases.
  if (bystander == 0)
    for (;;) ::pause();
  const std::string own_stat = testing::read_bytes("/proc/self/stat");
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // The returned functions run after these helpers have finished, so the text and target are
  // captured by copy.
  auto text = [](std::string t) { return [t](const fs::path& p) { testing::write_bytes(p, t); }; };
  auto link_to = [](std::string target) {
    return [target](const fs::path& p) {
      fs::create_directories(p.parent_path());
      fs::create_symlink(target, p);
    };
  };
  // Zero and negative numbers matter because kill() takes them as process groups, and -1 as every
  // process it may signal. The links, the huge file and the FIFO test the reading itself:
  // /dev/zero has no end, and a blocking open of a FIFO waits for a writer.
  const Case cases[] = {
      {"zero", text("0")},
      {"negative", text("-1")},
      {"text", text("launcher")},
      {"sign alone", text("+")},
      {"a live process that is not the launcher", text(std::to_string(bystander) + "\n")},
      {"the installer itself", text(me)},
      {"a copy of the installer's /proc stat line", text(own_stat)},
      {"a link to /proc/self/stat", link_to("/proc/self/stat")},
      {"a link to /dev/zero", link_to("/dev/zero")},
      {"a huge file", text(me + std::string(4 << 20, ' '))},
      {"a FIFO",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ::mkfifo(p.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    s.old_installation();
    c.plant(s.install / "pids/launcher.pid");
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
    EXPECT_TRUE(s.signalled.empty());
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// The files must not be moved from under a running launcher, so the stop has to be complete by the
// before_move step and not merely requested.
TEST(extract, running_launcher_is_stopped_before_the_move) {
  Install s;
  s.old_installation();
  s.options.terminate = nullptr;  // a real SIGTERM, to a launcher of our own
  // The process has to run from the install directory's own velmar-launcher, because a pid is
  // accepted only when it belongs to the launcher.
  fs::copy_file(VELMAR_SAMPLE_LAUNCHER, s.install / "velmar-launcher",
                fs::copy_options::overwrite_existing);
  testing::SampleLauncher launcher(s.home, {}, true, s.install / "velmar-launcher");
  const fs::path pid_file = s.install / "pids/launcher.pid";
  // The launcher writes its pid file some time after it starts. Without this wait the update could
  // find no file and stop nothing.
  ASSERT_TRUE(
      testing::eventually([&] { return launcher::read_launcher_pid(pid_file).has_value(); }));
  // Recorded inside the hook because after the run the old directory, pid file included, has been
  // replaced and would look the same either way.
  bool gone_before_move = false;
  s.options.on_step = [&](commands::ExtractStep step) {
    if (step == commands::ExtractStep::before_move) gone_before_move = !fs::exists(pid_file);
  };
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
  EXPECT_TRUE(gone_before_move);
  EXPECT_EQ(launcher.child().wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            process::Waited::done);
  EXPECT_TRUE(fs::exists(s.install / "bin/velmar-launcher"));
}

// Waiting for the launcher has a limit. If it stays, the update neither fails nor sends a stronger
// signal, but moves the files while the process lives on.
TEST(extract, launcher_that_ignores_sigterm_delays_the_update_by_the_wait) {
  Install s;
  s.old_installation();
  s.options.terminate = nullptr;
  // A launcher run by an interpreter: its command line names it as the script. It notes the
  // signal and stays.
  const fs::path script = s.install / "velmar-launcher";
  const fs::path noted = s.scratch / "noted";
  const fs::path pid_file = s.install / "pids/launcher.pid";
  // $1 is the pid file and $2 the note file. The trap is set before the pid is written, so a
  // signal can't arrive while the default action would still end the script. The sleep is short
  // because the shell runs a trap only once its current command has finished.
  testing::write_script(script,
                        "trap 'echo TERM >> \"$2\"' TERM\necho $$ > \"$1\"\n"
                        "while :; do sleep 0.02; done\n");
  // The script's redirection can create the file but not its folder.
  fs::create_directories(pid_file.parent_path());
  const pid_t pid = ::fork();
  // Exec keeps the process id, so the $$ the script writes equals the pid fork returned here. If
  // exec fails, _exit leaves without running the parent's exit handlers in the child.
  if (pid == 0) {
    ::execl("/bin/sh", "sh", script.c_str(), pid_file.c_str(), noted.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(testing::eventually([&] { return launcher::read_launcher_pid(pid_file) == pid; }));
  // The opposite of the test before: the pid file is still there at the move, which shows that the
  // run went on without the launcher having left.
  bool there_at_move = false;
  s.options.on_step = [&](commands::ExtractStep step) {
    if (step == commands::ExtractStep::before_move) there_at_move = fs::exists(pid_file);
  };
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
  EXPECT_TRUE(there_at_move);
  // The script appends a line for each signal, so one line means one SIGTERM. The check is
  // repeated because the trap may run a moment later.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_bytes(noted) == "TERM\n"; }));
  EXPECT_TRUE(testing::process_running(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(fs::exists(s.install / "bin/velmar-launcher"));
}

// A stop request counts as a failure: extract returns an error, sends it as the last event and
// puts everything back.
TEST(extract, shutdown_stops_extraction_and_restores) {
  // The second release decodes to far more than the decoder may run ahead, so it is still
  // waiting for room when the stop comes.
  const auto large = [] {
    auto entries = kRelease;
    // 24 << 20 is 25,165,824 zero bytes. They compress to very little, so the archive stays small
    // while its decoded data is large.
    entries.push_back({"data/zeros.bin", std::string(std::size_t{24} << 20, '\0')});
    return entries;
  }();
  for (const auto* release : {&kRelease, &large}) {
    SCOPED_TRACE(release->size());
    Install s;
    s.old_installation();
    const auto before = snapshot(s.home);
    // Made anew for each release, because a stop source that has been triggered cannot be reset.
    std::stop_source stop;
    s.options.stop = stop.get_token();
    // The request comes from inside the run, after its first finished entry, so some files are
    // already written while others are still to come.
    s.options.on_step = [&](commands::ExtractStep step) {
      if (step == commands::ExtractStep::entry_done) stop.request_stop();
    };
    auto r = s.extract(s.tar("r.tar.gz", *release));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(s.events.back(), error_event(r.error()));
    // The whole home is compared and not just the install directory, so a leftover backup or
    // temporary folder beside it would show.
    EXPECT_EQ(snapshot(s.home), before);
  }
}

// Names are handled as bytes. A conversion through the current locale would fail or change them
// under "C", which has no such characters.
TEST(extract, non_ascii_names_arrive_unchanged_in_any_locale) {
  const std::string name = "Zo\xc3\xab/\xe6\x97\xa5\xe6\x9c\xac.txt";  // Zoë/日本.txt
  // Copied into a string at once, since later setlocale calls may overwrite the text the pointer
  // refers to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // A locale missing on this machine is skipped; setlocale then returns null and changes
    // nothing.
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    Install s;
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", {{name, "tar"}})), Result<void>{});
    EXPECT_EQ(testing::read_bytes(s.install / name), "tar");
    // The two zip entries differ in flag 0x0800, which marks a name as UTF-8. Both names must
    // arrive with the same bytes, so an unmarked name is not converted from another character set.
    Install z;
    ASSERT_EQ(
        z.extract(z.zip("r.zip", {{name, "zip"},
                                  {name + "-flagged", "utf8", ZipMethod::store, 0100644, 0x0800}})),
        Result<void>{});
    EXPECT_EQ(testing::read_bytes(z.install / name), "zip");
    EXPECT_EQ(testing::read_bytes(z.install / (name + "-flagged")), "utf8");
  }
  std::setlocale(LC_ALL, saved.c_str());
}

// This is an exception to the rule that archive modes are applied as given: .env ends at 0600
// whatever the archive says.
TEST(extract, env_shipped_in_a_release_ends_owner_only) {
  ZipEntry windows_made{".env", "SHIPPED=1\n", ZipMethod::store, 0};
  windows_made.host = 0;
  struct Case {
    const char* name;
    bool update;
    std::function<fs::path(Install&)> archive;
  };
  // The sources differ on purpose: 0644, 0755 and 0664 from stored modes, and the umask's fallback
  // for the Windows entry. The update cases also show that a shipped .env wins over the user's old
  // one.
  const Case cases[] = {
      {"tar, fresh", false,
       [](Install& s) {
         return s.tar("r.tar.gz", {{".env", "SHIPPED=1\n", TarEntry::file, 0644}});
       }},
      {"tar, update", true,
       [](Install& s) {
         return s.tar("r.tar.gz", {{".env", "SHIPPED=1\n", TarEntry::file, 0755}});
       }},
      {"zip made on Unix", false,
       [](Install& s) {
         return s.zip("r.zip", {{".env", "SHIPPED=1\n", ZipMethod::store, 0100664}});
       }},
      {"zip made on Windows, update", true,
       [&](Install& s) { return s.zip("r.zip", {windows_made}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    if (c.update) s.old_installation();
    ASSERT_EQ(s.extract(c.archive(s)), Result<void>{});
    EXPECT_EQ(testing::read_bytes(s.install / ".env"), "SHIPPED=1\n");
    EXPECT_EQ(stat_of(s.install / ".env").st_mode & 07777, 0600u);
  }
}

// Opening a FIFO for reading normally blocks until a writer appears. The archive must therefore be
// opened without blocking and its type checked before the old installation is moved aside.
TEST(extract, a_fifo_as_the_archive_is_refused_before_anything_moves) {
  Install s;
  s.old_installation();
  const auto before = snapshot(s.install);
  const fs::path fifo = s.scratch / "release.tar.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool moved = false;
  // Collects over all steps, so one moved_aside anywhere in the run is remembered.
  s.options.on_step = [&](ExtractStep step) { moved = moved || step == ExtractStep::moved_aside; };
  // Were the archive opened blocking, a writer coming and going lets it through, so the test
  // ends either way and shows what happened.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      // With O_NONBLOCK this open fails at once while nobody is reading. When a reader is there it
      // succeeds, and the close that follows gives that reader an end of file.
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = s.extract(fifo);
  // Set before the join, since the thread loops until it sees it.
  done = true;
  writer.join();
  const std::string message = "Cannot open archive " + fifo.string() + ": not a regular file";
  EXPECT_EQ(outcome(r), message);
  // The only event is the error: no progress was sent, because no entry was ever read.
  EXPECT_EQ(s.events, (std::vector<Json>{error_event(message)}));
  EXPECT_FALSE(moved);
  EXPECT_EQ(snapshot(s.install), before);
  EXPECT_FALSE(fs::exists(s.backup));
}

// A user may keep the installation on another disk through a link. The update has to exchange the
// folder the link leads to, since moving the link itself would put the new files on the wrong disk
// and lose the user's arrangement.
TEST(extract, install_dir_linked_to_a_folder_elsewhere_is_installed_into_and_stays_a_link) {
  Install s;
  const fs::path disk = s.scratch / "disk", real = disk / "velmar-local";
  fs::create_directories(real);
  fs::create_directories(s.install.parent_path());
  fs::create_directory_symlink(real, s.install);
  s.old_installation();  // written through the link
  const auto user = s.user_files();

  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
  ASSERT_TRUE(fs::is_symlink(s.install));
  EXPECT_EQ(fs::read_symlink(s.install), real);
  EXPECT_EQ(s.user_files(), user);
  EXPECT_EQ(testing::read_bytes(real / "bin/velmar-launcher"), "#!/bin/sh\necho launcher\n");
  EXPECT_FALSE(fs::exists(real / "velmar-launcher"));
  // symlink_status looks at the path itself, so a backup that is a link to nothing would be found
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.backup)));
  // The replaced installation is kept beside the folder, on its disk.
  const std::set<fs::path> beside{real, disk / "previous"};
  // A default-constructed iterator marks the end of the listing, and a set makes the comparison
  // independent of the order in which the directory is read.
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk), {}), beside);

  // A failed update puts the installation back into the same folder.
  const auto installed = snapshot(real);
  auto broken = s.tar("broken.tar.gz", kRelease);
  // Cutting the file in half makes the run fail during extraction, after the move, so the way back
  // through the link is used.
  fs::resize_file(broken, fs::file_size(broken) / 2);
  EXPECT_NE(outcome(s.extract(broken)), "");
  ASSERT_TRUE(fs::is_symlink(s.install));
  EXPECT_EQ(snapshot(real), installed);
  // The same two names as before: the failed run leaves no third folder on the disk.
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk), {}), beside);
}

// A backup that can't be merged must not block updates for good. It, or whatever stands in its
// way, is renamed instead of deleted, the user is told where it went, and the installation
// continues.
TEST(extract, stale_backup_that_cannot_be_salvaged_is_set_aside_and_the_install_goes_on) {
  struct Case {
    const char* name;
    std::function<void(Install&)> arrange;
    std::string aside;  // what the set-aside name holds afterwards, as describe() shows it
    std::string notice_about;
  };
  // 16 << 20 is 16,777,216, so one byte more is the smallest size over a limit of 16 MiB.
  const std::string huge(std::size_t{16 << 20} + 1, '#');
  // What gets set aside differs. In the first case it is the backup folder, because its velmar.yml
  // cannot be read. In the second it is the plain file at the install path, which makes room for
  // the backup to return.
  const Case cases[] = {
      {"velmar.yml over the read limit",
       [&](Install& s) {
         s.old_installation();
         testing::write_bytes(s.install / "velmar.yml", huge);
         fs::rename(s.install, s.backup);
         testing::write_bytes(s.install / "velmar.yml", "version: '1.0'\nnewer: 1\n");
       },
       "dir 493", "local.bak"},
      {"install path a regular file",
       [&](Install& s) {
         s.old_installation();
         fs::rename(s.install, s.backup);
         testing::write_bytes(s.install, "not a folder");
       },
       "file 420 not a folder", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    // The expected modes depend on the umask, so it is fixed before anything is created: 0777 &
    // ~022 is 0755, shown as 493, and 0666 & ~022 is 0644, shown as 420.
    ScopedUmask umask(022);
    c.arrange(s);
    std::vector<std::string> notices;
    s.options.notice = [&](const std::string& n) { notices.push_back(n); };
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
    EXPECT_EQ(testing::read_bytes(s.install / "bin/velmar-launcher"), "#!/bin/sh\necho launcher\n");
    EXPECT_FALSE(fs::exists(s.backup));
    std::vector<fs::path> aside;
    // The trailing dot in the prefix leaves out local.bak itself, the ordinary backup path.
    for (const auto& e : fs::directory_iterator(s.home / ".velmar"))
      if (e.path().filename().string().starts_with("local.bak.")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(describe(aside[0]), c.aside);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(aside[0].string()), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find((s.home / ".velmar" / c.notice_about).string()), std::string::npos)
        << notices[0];
  }
}

// No two different backups may end up as one. An identical copy is dropped, and a differing one
// from the old side moves to a free name, while the newer side keeps its names.
TEST(extract, stale_backup_config_backups_that_differ_are_kept_under_free_names) {
  Install s;
  testing::write_bytes(s.backup / "velmar.yml.bak.1700000000", "old");
  testing::write_bytes(s.backup / "velmar.yml.bak.1700000001", "same");
  testing::write_bytes(s.backup / "velmar.yml.bak.mine", "mine, old");
  testing::write_bytes(s.install / "velmar.yml.bak.1700000000", "new");
  testing::write_bytes(s.install / "velmar.yml.bak.1700000001", "same");
  testing::write_bytes(s.install / "velmar.yml.bak.mine", "mine, new");
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
  std::map<std::string, std::string> kept;
  for (const auto& e : fs::directory_iterator(s.install))
    if (e.path().filename().string().starts_with("velmar.yml.bak."))
      kept[e.path().filename().string()] = testing::read_bytes(e.path());
  // Six files went in, and the two copies of "same" became one.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept["velmar.yml.bak.1700000000"], "new");
  EXPECT_EQ(kept["velmar.yml.bak.1700000001"], "same");
  // The old 1700000000 differs from the newer file of that name. The next number, 1700000001, is
  // taken as well, so it ends up at 1700000002.
  EXPECT_EQ(kept["velmar.yml.bak.1700000002"], "old");
  EXPECT_EQ(kept["velmar.yml.bak.mine"], "mine, new");
  // The name given to the other old "mine" file is not fixed by this test. Removing the four known
  // names leaves that one, which is then checked by content.
  kept.erase("velmar.yml.bak.1700000000");
  kept.erase("velmar.yml.bak.1700000001");
  kept.erase("velmar.yml.bak.1700000002");
  kept.erase("velmar.yml.bak.mine");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, "mine, old");
}

// The installer's own log and its older part are the exception to leaving the logs folder behind,
// so that the history survives an update.
TEST(extract, update_carries_the_installers_log_over) {
  Install s;
  s.old_installation();
  s.write("logs/installer.log", "earlier line\n", 0600);
  s.write("logs/installer.log.1", "older line\n", 0600);
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", kRelease)), Result<void>{});
  // 384 is 0600, so the log also keeps its private mode.
  EXPECT_EQ(describe(s.install / "logs/installer.log"), "file 384 earlier line\n");
  EXPECT_EQ(describe(s.install / "logs/installer.log.1"), "file 384 older line\n");
  EXPECT_FALSE(fs::exists(s.install / "logs/launcher-stdout.log"));
}

// Carrying the log means reading from one logs folder and writing to another, and a link at either
// end could lead elsewhere. Each case puts a link at a different point, and the outside folder
// must stay as it was.
TEST(extract, the_log_is_never_carried_through_a_link) {
  struct Case {
    const char* name;
    std::function<void(Install&, const fs::path& outside)> arrange;
    std::vector<TarEntry> release;
    // Whether the old log is carried into the new installation's own logs folder.
    bool carried;
    // Whether the old logs folder, the user's own link, is the new installation's.
    bool link_kept = false;
  };
  // A link to an existing folder counts as the user's choice and is kept. One that leads to
  // nothing is not carried over, and the new installation has no logs link.
  const Case cases[] = {
      // No release puts anything at "logs": its link is left out, and the log is carried
      // into a folder of the installation's own.
      {"the release's logs folder is a link",
       [](Install& s, const fs::path&) { s.write("logs/installer.log", "earlier\n", 0600); },
       {{"logs", "OUTSIDE", TarEntry::symlink}},
       true},
      {"the old log is a link",
       [](Install& s, const fs::path& out) {
         fs::create_directories(s.install / "logs");
         fs::create_symlink(out / "victim", s.install / "logs/installer.log");
       },
       {},
       false},
      // The user's own link (logs kept elsewhere) goes over as it is, nothing through it.
      {"the old logs folder is a link",
       [](Install& s, const fs::path& out) {
         testing::write_bytes(out / "installer.log", "not ours\n");
         fs::create_directories(s.install);
         fs::create_directory_symlink(out, s.install / "logs");
       },
       {},
       false,
       true},
      {"the old logs folder is a link to nothing",
       [](Install& s, const fs::path& out) {
         fs::create_directories(s.install);
         fs::create_directory_symlink(out / "missing", s.install / "logs");
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install s;
    const fs::path outside = s.scratch / "outside";
    fs::create_directories(outside);
    testing::write_bytes(outside / "victim", "victim\n");
    c.arrange(s, outside);
    std::vector<TarEntry> release = c.release;
    // The real path is known only once the Install exists, so the placeholder is swapped here, in
    // a copy of the release.
    for (auto& e : release)
      if (e.data == "OUTSIDE") e.data = outside.string();
    // Some cases have no entries of their own, so this one gives every release a file to install.
    release.push_back({"bin/x", "x"});
    const auto before = snapshot(outside);
    ASSERT_EQ(s.extract(s.tar("r.tar.gz", release)), Result<void>{});
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(fs::is_symlink(s.install / "logs"), c.link_kept);
    // Both sides are resolved fully, so the check is about where the link leads and not how its
    // target is spelled.
    if (c.link_kept)
      EXPECT_EQ(fs::canonical(s.install / "logs"), fs::canonical(outside));
    else if (c.carried)
      EXPECT_EQ(describe(s.install / "logs/installer.log"), "file 384 earlier\n");
    else
      EXPECT_FALSE(fs::exists(s.install / "logs/installer.log"));
  }
}

// The folders of the logs and of the Python runtime's stores are never a release's: whatever
// a release holds there (a link above all, which would send them elsewhere) is left out, so
// that a link found there later is the user's own.
TEST(extract, a_release_puts_nothing_at_the_store_folders) {
  Install s;
  const fs::path outside = s.scratch / "outside";
  fs::create_directories(outside);
  // The links come first and files below the same names follow. Were the links accepted, the later
  // entries would try to go through them to the outside folder.
  const std::vector<TarEntry> release = {
      {"logs", outside.string(), TarEntry::symlink},
      {"uv", outside.string(), TarEntry::symlink},
      {"uv/python/x", "x"},
      {"logs/readme", "x"},
      {"bin/x", "x"},
  };
  ASSERT_EQ(s.extract(s.tar("r.tar.gz", release)), Result<void>{});
  EXPECT_TRUE(fs::is_empty(outside));
  // A plain exists follows links, so it would miss one whose target is gone. symlink_status
  // reports the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.install / "logs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.install / "uv")));
  // The other entries are left out without an error, and the rest of the release is installed as
  // usual.
  EXPECT_TRUE(fs::is_regular_file(s.install / "bin/x"));
}

}  // namespace
}  // namespace velmar
