// Updates that fetch only changed files, against releases made by velmar-release and served
// by nginx.
#include "commands/delta_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <variant>

#include "commands/extract.hpp"
#include "commands/fetch_manifest.hpp"
#include "file_fixtures.hpp"
#include "nginx.hpp"
#include "support/call_notes.hpp"
#include "support/file_index.hpp"
#include "support/sha256.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

using testing::Nginx;
using testing::ScratchDir;
using testing::slurp;
using testing::write_file;
namespace fs = std::filesystem;

// The standard fixes mt19937's output, so one seed and length give the same bytes on every call: a
// file given one seed in both releases is identical in both. Random bytes hardly compress, which
// keeps the frames close to the files' own sizes.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Two releases: 2.0.0 changes the launcher and one data file, renames one file, adds one and
// drops one; everything else is as in 1.0.0.
void make_source(const fs::path& src, const std::string& version) {
  // Any version other than 2.0.0 gets the tree of 1.0.0.
  const bool two = version == "2.0.0";
  // Both launchers are 120000 bytes long, so a comparison of sizes cannot tell them apart; only
  // their content can.
  write_file(src / "velmar-launcher", noise(120000, two ? 2 : 1), 0755);
  write_file(src / "bin/uv", "#!/bin/sh\necho uv\n", 0755);
  // The seeds run from 100 to 111. In 2.0.0 file 3 takes 153 instead of 103, a seed no other file
  // uses, so exactly one data file differs and its size stays 20000.
  for (unsigned i = 0; i < 12; ++i)
    write_file(src / ("share/data/" + std::to_string(i) + ".dat"),
               noise(20000, 100 + i + (two && i == 3 ? 50 : 0)));
  // Seed 7 in both releases makes this a pure rename: the same 40000 bytes under another path.
  write_file(src / (two ? "share/new-name.bin" : "share/old-name.bin"), noise(40000, 7), 0600);
  if (two) write_file(src / "share/added.txt", "only in 2.0.0\n");
  if (!two) write_file(src / "docs/dropped.txt", "only in 1.0.0\n");
  // Dropping dropped.txt would leave 2.0.0 without docs, so the folder is made here and is empty
  // in that release. The explicit chmod sets a mode that does not depend on the umask.
  fs::create_directories(src / "docs");
  ::chmod((src / "docs").c_str(), 0750);
  // The target is relative to share, so the link still leads to 0.dat after the tree is extracted
  // elsewhere.
  fs::create_symlink("data/0.dat", src / "share/first");
}

// A path's kind, mode, content or target, for every entry below `root` but the user's files.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // The iterator does not follow links to folders inside the tree, but a `root` that is itself a
  // link is opened through it, which lets a linked installation be compared as well.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Paths are kept relative to `root`, so trees in different folders compare equal when their
    // entries do.
    const std::string rel = it->path().lexically_relative(root).string();
    // The whole relative path is compared, so only files at the top level are left out; one of the
    // same name deeper down would still count.
    if (rel == ".env" || rel == "velmar.yml" || rel == ".installed") continue;
    // lstat describes a link itself instead of what it leads to. Its st_mode holds the type bits
    // along with the permissions, so a file that became a folder or lost its execute bit shows up
    // as a difference.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += " " + sha256::of(slurp(it->path()));
    if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(it->path()).string();
    tree[rel] = value;
  }
  return tree;
}

// Everything lives under one scratch folder: the source trees as src-<version> and the published
// files in `out`. `dir` must be declared before `out`, whose initializer uses it.
struct Releases {
  ScratchDir dir;
  fs::path out = dir / "out";
  fs::path archive(const std::string& v) const {
    return out / "studio" / v / ("velmar-studio-linux-x64-" + v + ".tar.zst");
  }
  fs::path pack(const std::string& v) const {
    return out / "studio" / v / ("velmar-studio-linux-x64-" + v + ".pack");
  }
  fs::path index(const std::string& v) const {
    return out / "studio" / v / ("velmar-studio-linux-x64-" + v + ".index");
  }
  // A failed ASSERT here returns from this helper only; the caller goes on.
  void publish(const std::string& version, const std::string& base_url) {
    const fs::path src = dir / ("src-" + version);
    make_source(src, version);
    // SOURCE_DATE_EPOCH is the usual variable for handing build tools one fixed time. Only
    // standard output is dropped, so an error message of the tool still reaches the test log.
    const std::string cmd = std::string("SOURCE_DATE_EPOCH=1700000000 ") + VELMAR_RELEASE_BIN +
                            " " + src.string() + " --version " + version +
                            " --platform linux-x64 --base-url " + base_url + " --out " +
                            out.string() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The manifest is read again on each call, so the result describes what is published at that
  // moment, and a caller may alter its copy freely.
  DeltaSource source() const {
    auto m = parse_manifest(slurp(out / "studio/manifest.json"));
    EXPECT_TRUE(m && m->platforms.contains("linux-x64"));
    const PlatformEntry& e = m->platforms.at("linux-x64");
    EXPECT_TRUE(e.delta);
    return {*e.delta, e.size};
  }
  // The 2.0.0 frames of `paths`, in bytes.
  std::uint64_t frames_of(const std::vector<std::string>& paths) const {
    // The pack is read just for its size, which decode takes along with the index.
    const std::string pack = slurp(this->pack("2.0.0"));
    auto entries = file_index::decode(slurp(index("2.0.0")), pack.size());
    EXPECT_TRUE(entries);
    // The sum covers compressed frame lengths, not file sizes, so it can be compared with the
    // bytes the server sent. A path missing from the index adds nothing.
    std::uint64_t total = 0;
    for (const auto& e : *entries)
      if (std::find(paths.begin(), paths.end(), e.path) != paths.end()) total += e.length;
    return total;
  }
};

// Each caller gets its own copy and overrides what it needs. The short times keep a retried or
// stalled download from holding up the test run.
DeltaOptions quick_options() {
  DeltaOptions o;
  o.limits.gap = 0;  // exactly the changed frames, so the bytes can be counted
  o.limits.download.pause_unit = std::chrono::milliseconds(1);
  o.limits.download.stall = std::chrono::seconds(5);
  return o;
}

// 1.0.0 installed by the full road, with the user's files beside it.
void install_first(const Releases& r, const fs::path& install) {
  // The user's files come after the extraction because no release contains them. tree_of skips
  // both, so tests that care about them read them directly.
  ASSERT_TRUE(extract_archive(r.archive("1.0.0"), install, nullptr));
  write_file(install / ".env", "ANTHROPIC_API_KEY=sk-user\n", 0600);
  write_file(install / "velmar.yml", "port: 5199\nmine: kept\n");
}

// gtest builds a new fixture for each test, so files one test alters never reach another. Members
// are destroyed in reverse order: the server goes before the folder it serves.
class DeltaUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to exist first, since its URL is handed to the release tool for both
    // versions. 2.0.0 is published last, and the tests expect source() to describe it.
    nginx_ = std::make_unique<Nginx>(r_.out);
    r_.publish("1.0.0", nginx_->url());
    r_.publish("2.0.0", nginx_->url());
    // The yardstick is a full extraction of 2.0.0, so an update by delta must end in the same tree
    // as an installation from the archive.
    ASSERT_TRUE(extract_archive(r_.archive("2.0.0"), (r_.dir / "reference").string(), nullptr));
    reference_ = tree_of(r_.dir / "reference");
  }
  Releases r_;
  std::unique_ptr<Nginx> nginx_;
  std::map<std::string, std::string> reference_;
};

// Each case compares three counts: the bytes nginx sent from the pack, the plan announced
// beforehand and the total in the outcome. In the plain update one file is planned and three are
// fetched, because the launcher and 3.dat keep their sizes and fail only when their copies are
// checked.
TEST_F(DeltaUpdate, fetches_only_content_the_installation_lacks_and_leaves_the_full_release) {
  struct Case {
    const char* name;
    // Changes the installed tree, by default before delta_update is called.
    std::function<void(const fs::path& install)> prepare;
    std::vector<std::string> fetched;
    // Planned to be fetched before anything is read: a file at its own path with the right
    // size is planned as a copy and fetched after its copy fails the check.
    std::vector<std::string> planned;
    // `prepare` runs after the installation was hashed.
    bool after_hashing = false;
  };
  // The launcher and 3.dat keep their sizes; the renamed file is found by hashing.
  const std::vector<std::string> changed = {"velmar-launcher", "share/data/3.dat",
                                            "share/added.txt"};
  std::vector<std::string> with_edit = changed;
  with_edit.push_back("share/data/5.dat");
  const std::vector<std::string> added = {"share/added.txt"};
  // The hand edit leaves 14 bytes where 20000 are expected, so 5.dat is already in the plan and
  // two files are announced. An edit that keeps the size is announced as one file and fetched all
  // the same.
  const std::vector<std::string> added_and_edit = {"share/added.txt", "share/data/5.dat"};
  const Case cases[] = {
      {"an update from 1.0.0", [](const fs::path&) {}, changed, added},
      {"a file the user edited is fetched again",
       [](const fs::path& install) { write_file(install / "share/data/5.dat", "edited by hand"); },
       with_edit, added_and_edit},
      {"a file the user edited, keeping its size, is fetched again",
       [](const fs::path& install) { write_file(install / "share/data/5.dat", noise(20000, 998)); },
       with_edit, added},
      {"a file changed after it was hashed is fetched instead of copied",
       [](const fs::path& install) {
         // Seed 999 belongs to no file of either release, so the new bytes cannot be found under
         // another path.
         write_file(install / "share/data/5.dat", noise(20000, 999));  // the same size
       },
       with_edit, added, true},
  };
  // Every case needs a fresh 1.0.0, because the one before it ended by installing 2.0.0.
  for (const Case& c : cases) {
    ScratchDir scratch;
    const fs::path install = scratch / "local";
    install_first(r_, install);
    // The hook captures `c` and `install` by reference, which is fine as it runs inside
    // delta_update, within the same round of the loop.
    DeltaOptions options = quick_options();
    if (c.after_hashing)
      options.after_hashing = [&] { c.prepare(install); };
    else
      c.prepare(install);
    // The server's count keeps growing over the cases, so only the difference belongs to this one.
    const auto before = nginx_->bytes_sent(".pack");
    std::vector<DeltaPlanned> plans;
    auto outcome = delta_update(
        r_.source(), install,
        [&](const DeltaEvent& e) {
          if (auto* p = std::get_if<DeltaPlanned>(&e)) plans.push_back(*p);
        },
        options);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    ASSERT_TRUE(outcome->staged) << c.name << ": " << outcome->fallback;
    // Equality holds only with a gap of 0; a larger gap would also fetch unchanged bytes lying
    // between the frames.
    EXPECT_EQ(nginx_->bytes_sent(".pack") - before, r_.frames_of(c.fetched)) << c.name;
    ASSERT_EQ(plans.size(), 1u) << c.name;
    EXPECT_EQ(plans[0].files_fetched, c.planned.size()) << c.name;
    EXPECT_EQ(plans[0].fetch_bytes, r_.frames_of(c.planned)) << c.name;
    // The outcome counts the index too, which the server's .pack count leaves out.
    EXPECT_EQ(outcome->fetched, r_.frames_of(c.fetched) + r_.source().index_size) << c.name;

    // delta_update only builds the new tree beside the installation; this call puts it in place.
    ASSERT_TRUE(install_staged(*outcome->staged, install, nullptr)) << c.name;
    EXPECT_EQ(tree_of(install), reference_) << c.name;
    EXPECT_EQ(slurp(install / ".env"), "ANTHROPIC_API_KEY=sk-user\n") << c.name;
    EXPECT_EQ(slurp(install / "velmar.yml"), "port: 5199\nmine: kept\n") << c.name;
    EXPECT_FALSE(fs::exists(install.string() + ".next")) << c.name;
    EXPECT_FALSE(fs::exists(install.string() + ".bak")) << c.name;
  }
}

// Falling back is a successful outcome with nothing staged and a reason, not an error. Each case
// spoils one thing, through the server's configuration, the request or the published files, and
// looks for its own reason.
TEST_F(DeltaUpdate, anything_in_doubt_ends_in_the_full_road_with_the_installation_untouched) {
  // The `corrupt` steps overwrite published files, so the genuine pack is kept in memory and the
  // index is copied outside the served folder, to be put back after every case.
  const std::string pack_bytes = slurp(r_.pack("2.0.0"));
  fs::copy_file(r_.index("2.0.0"), r_.dir / "index-2.0.0");
  struct Case {
    const char* name;
    std::string server_extra;  // nginx's server block
    // Alters the request in memory, while `corrupt` alters the files on disk. Either may be empty
    // and is then skipped.
    std::function<void(DeltaSource&, DeltaOptions&)> change;
    std::function<void()> corrupt;
    const char* reason;
  };
  const fs::path hostile_index = r_.out / "studio/hostile.index";
  const Case cases[] = {
      {"a server without ranges", "max_ranges 0;", nullptr, nullptr, "whole pack"},
      {"a release naming no index", "", [](DeltaSource& s, DeltaOptions&) { s.index_url.clear(); },
       nullptr, "names no file index"},
      {"an index the signed manifest does not name", "", nullptr,
       [&] {
         // The index of 1.0.0 is a genuine one, so it is its checksum that gives it away.
         fs::copy_file(r_.index("1.0.0"), r_.index("2.0.0"), fs::copy_options::overwrite_existing);
       },
       "does not match the manifest"},
      {"an index with a hostile path (signed as it is)", "",
       [&](DeltaSource& s, DeltaOptions&) {
         // The path climbs two folders up. Hash and size are then taken from this very file, so
         // the checksum matches and the refusal has to come from reading the entries.
         std::string text = std::string(file_index::kMagic) + "\nf\t644\t1\t" +
                            std::string(64, 'a') + "\t0\t10\t../../outside\t\n";
         std::string z(ZSTD_compressBound(text.size()), '\0');
         // The buffer starts at the worst-case size and is cut to what was written; otherwise the
         // hash would cover trailing zero bytes.
         z.resize(ZSTD_compress(z.data(), z.size(), text.data(), text.size(), 1));
         write_file(hostile_index, z);
         // This points at the fixture's server instead of the case's own, which works because both
         // serve the same folder.
         s.index_url = nginx_->url() + "studio/hostile.index";
         s.index_sha256 = sha256::of(z);
         s.index_size = z.size();
       },
       nullptr, "the index is malformed"},
      {"a corrupted frame", "", nullptr,
       [&] {
         auto entries = file_index::decode(slurp(r_.index("2.0.0")), pack_bytes.size());
         std::string bad = pack_bytes;
         // One byte in the middle of the launcher's frame is flipped. Offsets and lengths stay
         // right, so the range is served normally and the damage shows only once the content is
         // checked.
         for (const auto& e : *entries)
           if (e.path == "velmar-launcher") bad[e.offset + e.length / 2] ^= 0x55;
         write_file(r_.pack("2.0.0"), bad);
       },
       "velmar-launcher: "},
      {"a plan needing most of the archive", "",
       [](DeltaSource&, DeltaOptions& o) { o.limits.most_of_archive = 0.01; }, nullptr,
       "most of the release"},
  };
  for (const Case& c : cases) {
    // The extra directives are part of a server's configuration, so each case starts its own over
    // the same published files.
    Nginx server(r_.out, c.server_extra);
    ScratchDir scratch;
    const fs::path install = scratch / "local";
    install_first(r_, install);
    const auto installed = tree_of(install);
    DeltaSource source = r_.source();
    // The manifest's URLs begin with the fixture's server, and that prefix is exchanged for this
    // one's. It must happen before `change`: replacing the start of a cleared index_url would
    // insert the server's URL and make it non-empty again.
    for (std::string* url : {&source.index_url, &source.pack_url})
      url->replace(0, nginx_->url().size(), server.url());
    DeltaOptions options = quick_options();
    if (c.change) c.change(source, options);
    if (c.corrupt) c.corrupt();
    (void)call_notes::take();
    auto outcome = delta_update(source, install, nullptr, options);
    // Notes from earlier steps were taken and dropped just before the call, so the last one here
    // comes from this update.
    const auto notes = call_notes::take();
    // The release is restored before any check, so the next case starts from genuine files.
    write_file(r_.pack("2.0.0"), pack_bytes);
    fs::copy_file(r_.dir / "index-2.0.0", r_.index("2.0.0"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_FALSE(outcome->staged) << c.name;
    EXPECT_NE(outcome->fallback.find(c.reason), std::string::npos)
        << c.name << ": " << outcome->fallback;
    // The reason is left for the installer's log.
    ASSERT_FALSE(notes.empty()) << c.name;
    EXPECT_EQ(notes.back(), "Taking the full archive: " + outcome->fallback) << c.name;
    EXPECT_EQ(tree_of(install), installed) << c.name;
    EXPECT_FALSE(fs::exists(install.string() + ".next")) << c.name << ": no partly verified tree";
  }
}

// A scratch folder on another file system than the temp dir's (a tmpfs), or why there is none.
std::variant<std::unique_ptr<ScratchDir>, std::string> other_file_system(const fs::path& temp) {
  const fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  // The folder must exist and be writable; access asks for the real user, so the answer depends on
  // who runs the tests.
  if (::stat(shm.c_str(), &a) != 0 || !S_ISDIR(a.st_mode) || ::access(shm.c_str(), W_OK) != 0)
    return "no writable /dev/shm";
  // Equal device numbers mean one file system, where a rename would succeed and the tests using
  // this would show nothing.
  if (::stat(temp.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    return "/dev/shm is on the same file system as " + temp.string();
  return std::make_unique<ScratchDir>(shm);
}

// A rename cannot cross file systems, so the new tree must be built next to the link's target, not
// next to the link.
TEST_F(DeltaUpdate, an_install_folder_linked_to_another_file_system_is_updated_beside_its_target) {
  ScratchDir scratch;
  auto other = other_file_system(scratch.path());
  if (auto* why = std::get_if<std::string>(&other)) GTEST_SKIP() << *why;
  const ScratchDir& elsewhere = *std::get<std::unique_ptr<ScratchDir>>(other);
  const fs::path target = elsewhere / "local";
  install_first(r_, target);
  const fs::path link = scratch / "local";
  fs::create_directory_symlink(target, link);
  // Left by an earlier run that built beside the link, where it could never be put in place.
  fs::create_directories(scratch / "local.next/share");

  (void)call_notes::take();
  auto outcome = delta_update(r_.source(), link, nullptr, quick_options());
  ASSERT_TRUE(outcome && outcome->staged) << (outcome ? outcome->fallback : outcome.error());
  EXPECT_EQ(*outcome->staged, target.string() + ".next");
  // symlink_status does not follow links, so even a dangling one left here would be noticed. The
  // stale folder is gone before anything is installed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "local.next")));
  // The link is passed, not its target, so install_staged has to resolve it just as delta_update
  // did.
  ASSERT_TRUE(install_staged(*outcome->staged, link, nullptr));
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays, leading where it led";
  EXPECT_EQ(tree_of(link), reference_);
  EXPECT_EQ(slurp(target / ".env"), "ANTHROPIC_API_KEY=sk-user\n");
  for (const std::string& left : {target.string() + ".next", target.string() + ".bak",
                                  scratch.path().string() + "/local.next"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
}

// The update itself succeeds; only the final rename is made to fail, to show that the old
// installation survives and the staged tree is cleaned up.
TEST_F(DeltaUpdate,
       a_staged_tree_that_cannot_be_renamed_into_place_goes_and_the_installation_stays) {
  ScratchDir scratch;
  auto other = other_file_system(scratch.path());
  if (auto* why = std::get_if<std::string>(&other)) GTEST_SKIP() << *why;
  const ScratchDir& elsewhere = *std::get<std::unique_ptr<ScratchDir>>(other);
  const fs::path install = scratch / "local";
  install_first(r_, install);
  const auto installed = tree_of(install);
  auto outcome = delta_update(r_.source(), install, nullptr, quick_options());
  ASSERT_TRUE(outcome && outcome->staged) << (outcome ? outcome->fallback : outcome.error());
  // The tree is found on another file system when it is put in place.
  const fs::path moved = elsewhere / "local.next";
  // mv copies and deletes when a plain rename is impossible, so it can carry the tree to the other
  // file system.
  ASSERT_EQ(std::system(("mv " + *outcome->staged + " " + moved.string()).c_str()), 0);

  (void)call_notes::take();
  auto put = install_staged(moved, install, nullptr);
  const auto notes = call_notes::take();
  ASSERT_FALSE(put);
  // This is the Linux system text for EXDEV, the error of a rename between file systems.
  EXPECT_NE(put.error().find("Invalid cross-device link"), std::string::npos) << put.error();
  EXPECT_EQ(tree_of(install), installed);
  EXPECT_FALSE(fs::exists(moved)) << "no tree is left behind";
  EXPECT_FALSE(fs::exists(install.string() + ".bak"));
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "The staged release " + moved.string() + " was removed");
}

TEST_F(DeltaUpdate, its_progress_names_the_changes_once_planned_and_counts_every_byte_fetched) {
  ScratchDir scratch;
  const fs::path install = scratch / "local";
  install_first(r_, install);
  // The files of 2.0.0 hold about 400000 bytes in all, less than the gap of 1048576 set below, so
  // no distance between two changed frames is too large to be bridged.
  DeltaOptions options = quick_options();
  // The changed frames in one range: the bytes between them are fetched too.
  options.limits.gap = 1 << 20;
  options.limits.download.progress_interval = std::chrono::milliseconds(0);
  bool planned = false;
  std::vector<DeltaProgress> before_plan, after_plan;
  auto outcome = delta_update(
      r_.source(), install,
      [&](const DeltaEvent& e) {
        // The flag is set by the plan event itself, so every progress report after it lands in
        // `after_plan`.
        if (std::holds_alternative<DeltaPlanned>(e)) planned = true;
        if (auto* p = std::get_if<DeltaProgress>(&e))
          (planned ? after_plan : before_plan).push_back(*p);
      },
      options);
  ASSERT_TRUE(outcome && outcome->staged) << (outcome ? outcome->fallback : outcome.error());
  ASSERT_FALSE(before_plan.empty()) << "the index's bytes are counted";
  for (const DeltaProgress& p : before_plan)
    EXPECT_EQ(p.total, 0u) << "what changed is not known while the index is read";
  ASSERT_FALSE(after_plan.empty());
  EXPECT_EQ(after_plan.front().downloaded, r_.source().index_size)
      << "the changes are named at once, before any of them arrives";
  // Files whose copies fail join the download later and can raise the total, so each report is
  // checked against its own total.
  for (const DeltaProgress& p : after_plan) EXPECT_LE(p.downloaded, p.total);
  EXPECT_EQ(after_plan.back().downloaded, outcome->fetched);
  EXPECT_EQ(after_plan.back().total, outcome->fetched);
}

TEST_F(DeltaUpdate, a_cut_off_update_resumes_without_fetching_verified_files_again) {
  ScratchDir scratch;
  const fs::path install = scratch / "local";
  install_first(r_, install);
  DeltaOptions options = quick_options();
  // With a single range in flight the frames arrive strictly one after another, which makes the
  // point of the cut predictable. The zero interval below lets progress be reported often enough
  // to hit it.
  options.limits.ranges_in_flight = 1;
  options.limits.download.progress_interval = std::chrono::milliseconds(0);
  std::stop_source cut;
  options.stop = cut.get_token();
  const DeltaSource source = r_.source();
  // Fetched in pack order, one frame at a time: the cut comes once the launcher's frame,
  // the last, has begun.
  const auto head = source.index_size + r_.frames_of({"share/added.txt", "share/data/3.dat"});
  auto first = delta_update(
      source, install,
      [&](const DeltaEvent& e) {
        // `downloaded` includes the index, as `head` does. Strictly greater means that at least
        // one byte of the launcher's frame has arrived and both smaller files are complete.
        if (auto* p = std::get_if<DeltaProgress>(&e); p && p->downloaded > head) cut.request_stop();
      },
      options);
  // A cancelled download is an error, unlike the doubtful cases, which succeed with a fallback
  // reason.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "download cancelled");
  EXPECT_EQ(tree_of(install).count("share/added.txt"), 0u) << "1.0.0 still installed";

  const auto before = nginx_->bytes_sent(".pack");
  // Fresh options carry no stop token, so the earlier request to stop does not end this run as
  // well.
  auto second = delta_update(source, install, nullptr, quick_options());
  ASSERT_TRUE(second && second->staged) << (second ? second->fallback : second.error());
  // This is an upper bound because part of the launcher's frame may have been kept from the first
  // run.
  EXPECT_LE(nginx_->bytes_sent(".pack") - before, r_.frames_of({"velmar-launcher"}))
      << "the files verified before the cut are not fetched again";
  ASSERT_TRUE(install_staged(*second->staged, install, nullptr));
  EXPECT_EQ(tree_of(install), reference_);
}

}  // namespace
}  // namespace velmar::commands
