/*
 * Checks the index and pack of a release tree from both ends. A tree goes through scan_tree,
 * write_pack and encode, then comes back through decode and, file by file, FrameReader, and the
 * result must equal the source. Further tables hand scan_tree, decode and FrameReader input with
 * something wrong in it and look for a fragment of the expected error text, so a row passes when
 * the intended check refused it. The last test runs decode in a child process and bounds how far
 * its memory grows, counting through AddressSanitizer's hooks when built with it and through /proc
 * otherwise.
 */
#include "support/file_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "bounded_child.hpp"
#include "file_fixtures.hpp"
#include "support/fs.hpp"
#include "support/sha256.hpp"
#include "test_env.hpp"

namespace velmar::file_index {
namespace {

using testing::ScratchDir;
using testing::slurp;
using testing::write_file;
namespace fs = std::filesystem;

// The buffer starts at zstd's worst-case size for the input, so compression cannot run out of
// room, and is then cut to the number of bytes ZSTD_compress reports.
std::string zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

// A well-formed digest that stands in where no content is hashed, and serves as the wrong one
// where content is.
const std::string kDigest(64, 'a');

TEST(file_index, round_trip_gives_every_entry_and_each_frame_decodes_alone) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  // A long run of one character compresses to a tiny frame, so the reader has to write far more
  // bytes than it is fed.
  write_file(src / "velmar-launcher", std::string(100000, 'x') + "launcher", 0755);
  write_file(src / "bin/uv", "#!/bin/sh\necho uv\n", 0755);
  write_file(src / "share/a.txt", "same content");
  write_file(src / "share/b.txt", "same content", 0600);
  // An empty file is still an entry of kind file, so it goes through the reader below, where
  // finish must succeed with nothing to write.
  write_file(src / "share/empty", "");
  fs::create_directories(src / "share/void");
  fs::create_symlink("../bin/uv", src / "share/uv-link");

  auto scanned = scan_tree(src);
  ASSERT_TRUE(scanned) << scanned.error();
  const fs::path pack = dir / "pack";
  fsx::Fd fd(::open(pack.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(write_pack(src, *scanned, fd.get()));
  // Encoding comes after write_pack because the index records where each frame lies in the pack.
  // Encoded earlier, it could not lead a reader to the frames.
  auto index = encode(*scanned);
  ASSERT_TRUE(index);
  const std::string pack_bytes = slurp(pack);

  // The pack's size is passed in so that decode can refuse entries whose frames would reach past
  // its end.
  auto decoded = decode(*index, pack_bytes.size());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, *scanned);

  std::vector<std::string> paths;
  for (const Entry& e : *decoded) paths.push_back(e.path);
  // Each folder comes before what it holds. decode depends on this order: it refuses an entry
  // whose folder is not listed and paths that are out of order.
  EXPECT_EQ(paths, (std::vector<std::string>{"bin", "bin/uv", "share", "share/a.txt", "share/b.txt",
                                             "share/empty", "share/uv-link", "share/void",
                                             "velmar-launcher"}));
  // Positions 3, 4 and 6 are share/a.txt, share/b.txt and share/uv-link in the list just checked.
  // The first two differ in mode, so sharing a frame depends on content alone.
  const auto& a = (*decoded)[3];
  const auto& b = (*decoded)[4];
  EXPECT_EQ(a.offset, b.offset) << "identical contents share one frame";
  EXPECT_EQ(b.mode, 0600u);
  EXPECT_EQ((*decoded)[6].kind, Kind::symlink);
  EXPECT_EQ((*decoded)[6].target, "../bin/uv");

  for (const Entry& e : *decoded) {
    // Folders and links have no frame in the pack, so there is nothing to read for them.
    if (e.kind != Kind::file) continue;
    const fs::path out = dir / "out";
    // O_TRUNC empties the one output file for each entry; otherwise the tail of a longer earlier
    // file would stay behind a shorter one.
    fsx::Fd ofd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    FrameReader reader(e, ofd.get());
    // Byte by byte, as a slow network hands it over.
    const std::string frame = pack_bytes.substr(e.offset, e.length);
    for (char c : frame) ASSERT_TRUE(reader.feed(std::string_view(&c, 1)));
    ASSERT_TRUE(reader.finish()) << e.path;
    EXPECT_EQ(slurp(out), slurp(src / e.path)) << e.path;
  }
}

TEST(file_index, the_same_tree_gives_the_same_bytes) {
  ScratchDir dir;
  write_file(dir / "src/a", "alpha");
  write_file(dir / "src/d/b", "beta");
  std::string packs[2], indexes[2];
  // Each round scans, packs and encodes from scratch, so a difference brought in by any of the
  // three steps shows up in one of the comparisons below.
  for (int i = 0; i < 2; ++i) {
    auto entries = scan_tree(dir / "src");
    ASSERT_TRUE(entries);
    const fs::path pack = dir / ("pack" + std::to_string(i));
    fsx::Fd fd(::open(pack.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(write_pack(dir / "src", *entries, fd.get()));
    packs[i] = slurp(pack);
    indexes[i] = *encode(*entries);
  }
  EXPECT_EQ(packs[0], packs[1]);
  EXPECT_EQ(indexes[0], indexes[1]);
}

TEST(file_index, frame_reader_refuses_what_does_not_match_its_entry) {
  ScratchDir dir;
  const std::string content = "the content of one file";
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  // Offset and length are left at their defaults, since the reader is handed the frame's bytes
  // directly and no pack is involved.
  const Entry good{.path = "f", .size = content.size(), .sha256 = sha256::of(content)};
  struct Case {
    const char* name;
    Entry entry;
    std::string bytes;
    const char* error;
  };
  Entry wrong_digest = good;
  // The size still matches, so the frame decodes in full and only the digest comparison can refuse
  // it.
  wrong_digest.sha256 = kDigest;
  Entry smaller = good;
  // The content is 23 bytes, so decoding runs past the 5 that this entry allows.
  smaller.size = 5;
  const Case cases[] = {
      {"wrong digest", wrong_digest, frame, "content does not match its sha256"},
      {"larger than its entry", smaller, frame, "frame larger than its file"},
      {"cut short", good, frame.substr(0, frame.size() - 3), "frame cut short"},
      {"data after the frame", good, frame + "x", "data after the frame"},
      {"not zstd", good, "plain text, no frame", "frame: "},
  };
  for (const Case& c : cases) {
    fsx::Fd fd(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    FrameReader reader(c.entry, fd.get());
    auto fed = reader.feed(c.bytes);
    // A refusal may come from either call: a frame that is cut short looks like one still arriving
    // until finish is called, while other damage can show during feed. finish runs only if feed
    // accepted the bytes.
    auto result = fed ? reader.finish() : fed;
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
}

TEST(file_index, decode_refuses_a_hostile_index) {
  const std::string head = std::string(kMagic) + "\n";
  // Fields are separated by tabs: kind, octal mode, size, digest, frame offset, frame length,
  // path, link target. The target is empty for a file, but its tab must still be there.
  const std::string file_a = "f\t644\t5\t" + kDigest + "\t0\t10\ta\t\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
    // Rows that name no limits get the defaults, so only the limit rows run with lowered ones.
    Limits limits = {};
  };
  Limits two_entries;
  two_entries.max_entries = 2;
  Limits small_text;
  small_text.max_index_bytes = 64;
  Limits small_files;
  small_files.max_file_size = 4;
  Limits little_memory;
  // Room for two bare entries and 100 bytes more. Its row lists two folders, the second with a
  // 200-byte name, so the names overrun what is left. Using sizeof keeps the row valid if Entry
  // changes size.
  little_memory.max_kept_bytes = 2 * sizeof(Entry) + 100;
  // Each row spoils one thing and names the error expected for it, so a refusal for another reason
  // fails the test.
  const Case cases[] = {
      {"parent reference", head + "f\t644\t5\t" + kDigest + "\t0\t10\t../evil\t\n", "\"..\""},
      {"parent inside",
       head + "d\t755\t0\t-\t0\t0\ta\t\nf\t644\t5\t" + kDigest + "\t0\t10\ta/../../evil\t\n",
       "\"..\""},
      {"absolute path", head + "f\t644\t5\t" + kDigest + "\t0\t10\t/etc/passwd\t\n",
       "absolute path"},
      {"link out of the tree", head + "l\t777\t0\t-\t0\t0\tlink\t../outside\n", "leaves the tree"},
      {"absolute link", head + "l\t777\t0\t-\t0\t0\tlink\t/etc\n", "absolute"},
      {"link climbing after a name", head + "l\t777\t0\t-\t0\t0\tlink\tx/../..\n", "after a name"},
      {"device", head + "c\t644\t0\t-\t0\t0\tdev\t\n", "not a file, folder or link"},
      {"same path twice", head + file_a + file_a, "out of order or named twice"},
      {"entry under a file", head + file_a + "f\t644\t5\t" + kDigest + "\t0\t10\ta/b\t\n",
       "folder is not listed"},
      {"frame past the pack", head + "f\t644\t5\t" + kDigest + "\t95\t10\ta\t\n",
       "frame outside the pack"},
      {"empty frame", head + "f\t644\t5\t" + kDigest + "\t0\t0\ta\t\n", "frame outside the pack"},
      {"setuid mode", head + "f\t4755\t5\t" + kDigest + "\t0\t10\ta\t\n", "malformed"},
      {"control character", head + "f\t644\t5\t" + kDigest + "\t0\t10\ta\rb\t\n", "control"},
      {"C1 control character (U+009B, a terminal's CSI)",
       head + "f\t644\t5\t" + kDigest +
           "\t0\t10\ta\xc2\x9b"
           "2Jb\t\n",
       "control"},
      {"C1 control character in a link target", head + "l\t777\t0\t-\t0\t0\tlink\ta\xc2\x85\n",
       "control"},
      {"a line longer than any entry",
       head + "d\t755\t0\t-\t0\t0\t" + std::string(9000, 'a') + "\t\n", "longer than the limit"},
      {"entries taking more memory than the limit",
       head + "d\t755\t0\t-\t0\t0\ta\t\nd\t755\t0\t-\t0\t0\t" + std::string(200, 'b') + "\t\n",
       "entries take more memory than the limit", little_memory},
      {"short line", head + "f\t644\t5\n", "malformed"},
      {"unterminated line", head + "f\t644\t5\t" + kDigest + "\t0\t10\ta\t", "unterminated"},
      {"another format", "something else\n", "not a file index"},
      {"too many entries",
       head + "d\t755\t0\t-\t0\t0\ta\t\nd\t755\t0\t-\t0\t0\tb\t\nd\t755\t0\t-\t0\t0\tc\t\n",
       "more entries than the limit", two_entries},
      {"text past the limit", head + std::string(100, 'x') + "\n", "larger than the limit",
       small_text},
      {"file past the limit", head + file_a, "file larger than the limit", small_files},
  };
  for (const Case& c : cases) {
    // The pack is said to be 100 bytes long. A frame at 0 of length 10 fits, while the row with
    // offset 95 and length 10 ends at 105 and is refused.
    auto r = decode(zstd(c.text), 100, c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  // This guards the table above: if the unspoiled row were refused too, the refusals there would
  // prove little.
  EXPECT_TRUE(decode(zstd(head + file_a), 100)) << "the well-formed row itself passes";
  auto trailing = decode(zstd(head + file_a) + "junk", 100);
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("data after its frame"), std::string::npos) << trailing.error();
  auto truncated = zstd(head + file_a);
  EXPECT_FALSE(decode(truncated.substr(0, truncated.size() - 4), 100));
}

TEST(file_index, scan_refuses_what_the_installer_would_refuse_naming_the_file) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;
  };
  const Case cases[] = {
      {"link out of the tree",
       [](const fs::path& s) {
         fs::create_directories(s / "lib");
         // Seen from lib, the first ".." reaches the top of the tree and the second goes above it.
         fs::create_symlink("../../etc/passwd", s / "lib/passwd");
       },
       "lib/passwd: link leaves the tree"},
      {"absolute link", [](const fs::path& s) { fs::create_symlink("/etc", s / "etc"); },
       "etc: link to an absolute path"},
      {"FIFO", [](const fs::path& s) { ::mkfifo((s / "pipe").c_str(), 0644); },
       "pipe: not a regular file, folder or link"},
      {"names differing in case",
       [](const fs::path& s) {
         // This row needs a file system that tells case apart; elsewhere both writes would land in
         // one file and there would be no collision to find.
         write_file(s / "README", "a");
         write_file(s / "readme", "b");
       },
       "collides with"},
      {"control character in a name", [](const fs::path& s) { write_file(s / "a\nb", "x"); },
       "control character"},
      {"C1 control character in a name",
       [](const fs::path& s) {
         // The literal is split because a hex escape takes in every hex digit after it, and the
         // "b" would become part of the escape.
         write_file(s / "a\xc2\x9b"
                        "b",
                    "x");
       },
       "control character"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // Besides adding a valid file, this creates src itself, which the rows making a FIFO or a link
    // directly in it rely on.
    write_file(dir / "src/ok", "fine");
    c.make(dir / "src");
    auto r = scan_tree(dir / "src");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator interface (GCC installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}

// With AddressSanitizer the heap is counted through its hooks: the bytes asked for, live.
std::atomic<std::int64_t> g_live{0}, g_peak{0};
// The hooks touch only atomics: one that allocated would call itself again. fetch_add returns the
// count before this block, so the size is added once more to get the new total.
void on_malloc(const volatile void*, std::size_t size) {
  const auto now =
      g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  for (auto peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
}
void on_free(const volatile void* p) {
  // The hook receives only the pointer, so the size to subtract is asked of the allocator. Blocks
  // from before the hooks were installed are subtracted as well, which a signed count tolerates.
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
#else
std::int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  // A line looks like "VmRSS:   1234 kB"; stoll skips the blanks after the key and stops at the
  // unit. The result is -1 if no line starts with the key.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key)));
  return -1;
}
#endif

// How far the heap grew at most while `body` ran, in bytes, and what `body` answered, measured
// in a child of its own so that nothing else of the test process counts: with
// AddressSanitizer the bytes the program asked for, otherwise the resident set's high-water
// mark.
std::optional<std::pair<std::int64_t, std::string>> peak_growth(
    const std::function<std::string()>& body) {
  // The child can return only text, so it sends the byte count, a space and the body's answer.
  // Splitting at the first space lets the answer contain spaces of its own.
  auto answer = testing::run_in_child(
      [&] {
#if defined(__SANITIZE_ADDRESS__)
        // Zero means the hooks were not installed. The empty answer has no space in it, so the
        // caller gets nullopt rather than a growth of 0.
        if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0)
          return std::string();
        const std::string said = body();
        return std::to_string(g_peak.load()) + " " + said;
#else
        std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts afresh
        // Read after the reset and before the body, so memory the child already held at the start
        // is not counted as growth.
        const auto before = status_kib("VmRSS:");
        const std::string said = body();
        return std::to_string((status_kib("VmHWM:") - before) * 1024) + " " + said;
#endif
      },
      {.time = std::chrono::seconds(120)});
  if (!answer || answer->find(' ') == std::string::npos) return std::nullopt;
  const auto space = answer->find(' ');
  return std::pair{std::stoll(answer->substr(0, space)), answer->substr(space + 1)};
}

// Hostile indexes (the manifest pins them, but whoever signs may be wrong) cost a few tens of
// MB to read at most, refused or not: their text is never held whole and what their entries
// keep is counted.
TEST(file_index, reading_any_index_costs_a_few_tens_of_mb_at_most) {
  const std::string head = std::string(kMagic) + "\n";
  auto folders = [&](std::size_t count, std::size_t name_bytes) {
    const std::string rest = std::string(name_bytes, 'x') + "\t\n";
    std::string text = head;
    // 22 is the 14 bytes of fixed fields and tabs plus the 8 digits of the number.
    text.reserve(head.size() + count * (22 + rest.size()));
    char number[24];
    for (std::size_t i = 0; i < count; ++i) {
      // Zero padding makes the names sort as their numbers do; without it "10" would come before
      // "9" and decode would refuse the index for its order, not its cost.
      std::snprintf(number, sizeof number, "%08zu", i);
      text.append("d\t755\t0\t-\t0\t0\t").append(number).append(rest);
    }
    return zstd(text);
  };
  struct Case {
    const char* name;
    std::string index;
    bool accepted;
  };
  const Case cases[] = {
      {"7,500 folders of 4,000-byte names (30 MB of text)", folders(7500, 4000), false},
      {"a million folders of short names", folders(1'000'000, 0), false},
      {"180,000 folders: within the limits", folders(180'000, 0), true},
      {"a frame of endless newlines", zstd(head + std::string(std::size_t{40} << 20, '\n')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is built before the child starts, so only decoding counts towards the growth. A
    // pack size of 0 suits these rows, as folders have no frames.
    auto grew = peak_growth([&] { return decode(c.index, 0) ? "accepted" : "refused"; });
    ASSERT_TRUE(grew) << "the child did not answer";
    // The bound is 40 MiB, and the row of newlines alone expands to slightly more than that, so a
    // decoder holding the whole text would exceed it.
    EXPECT_LT(grew->first, std::int64_t{40} << 20) << grew->first / (1 << 20) << " MB";
    EXPECT_EQ(grew->second, c.accepted ? "accepted" : "refused");
  }
}

}  // namespace
}  // namespace velmar::file_index
