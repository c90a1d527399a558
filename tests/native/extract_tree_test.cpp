// The confined destination tree on its own: hostile entry paths, and links already on disk
// that try to lead a walk outside the install directory or into a name reserved for the
// user's files. Nothing here goes through an archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_fixtures.hpp"
#include "commands/extract_tree.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using namespace commands::unpack;
namespace fs = std::filesystem;

// Pins how an entry name is reduced to a relative path: root slashes, empty parts and "." vanish,
// and a drive is dropped only in front.
TEST(extract_tree, entry_paths_keep_only_normal_components) {
  struct Case {
    std::string name;
    std::string text;
    // A ".." is dropped from the text but reported through this flag. It isn't resolved against
    // the part before it: "a/../../b" yields "a/b", not "b".
    bool parent_ref;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c", false},
      {"/etc/passwd", "etc/passwd", false},
      {"//x///y/", "x/y", false},
      {"./a/./b/.", "a/b", false},
      {"C:/Windows/x", "Windows/x", false},
      {"a/C:/x", "a/C:/x", false},  // a drive only counts in front
      {"a/../../b", "a/b", true},
      {"..", "", true},
      {"", "", false},
      {".", "", false},
  };
  for (const auto& c : cases) {
    const RelPath rel = normal_components(c.name);
    EXPECT_EQ(rel.text, c.text) << c.name;
    EXPECT_EQ(rel.has_parent_ref, c.parent_ref) << c.name;
    EXPECT_FALSE(rel.too_deep) << c.name;
  }
  std::string deep;
  // The <= makes this one component more than the limit, the smallest depth that must be refused.
  for (size_t i = 0; i <= kMaxPathComponents; ++i) deep += "d/";
  EXPECT_TRUE(normal_components(deep).too_deep);
  deep.resize(deep.size() - 2);  // exactly the limit
  EXPECT_FALSE(normal_components(deep).too_deep);
  EXPECT_EQ(RelPath{"a/b/c"}.parent(), "a/b");
  EXPECT_EQ(RelPath{"a/b/c"}.name(), "c");
  // An empty parent stands for the destination itself, the same spelling the walk test below
  // passes to dir() to get the root.
  EXPECT_EQ(RelPath{"c"}.parent(), "");
}

// A destination with links of every kind in it, beside a folder that must stay untouched.
struct Hostile {
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // declaration order.
  testing::ScratchDir scratch;
  fs::path dest = scratch / "local";
  fs::path outside = scratch / "outside";
  fs::path lookalike = scratch / "local-evil";  // shares the destination's path as a prefix

  Hostile() {
    fs::create_directories(dest / "sub");
    fs::create_directories(outside);
    fs::create_directories(lookalike);
    testing::write_bytes(outside / "secret.txt", "secret");
    testing::write_bytes(dest / "file", "x");
    fs::create_directory_symlink(outside, dest / "out_abs");
    // Relative targets resolve from the folder holding the link, so this one climbs out of dest to
    // the sibling "outside" folder.
    fs::create_directory_symlink("../outside", dest / "out_rel");
    fs::create_directory_symlink("..", dest / "up");
    // Catches a containment check that merely compares strings: ".../local-evil" begins with
    // ".../local" yet is a different folder.
    fs::create_directory_symlink(lookalike, dest / "prefix");
    // Starts inside: sub, back to dest, up to the scratch folder, then outside. Judging the target
    // by its first component would miss the escape.
    fs::create_directory_symlink("sub/../../outside", dest / "through_sub");
    // The target doesn't exist, so a walk that creates missing folders could be led into making
    // one outside.
    fs::create_directory_symlink(outside / "missing", dest / "dangling_out");
    fs::create_directory_symlink("sub", dest / "in_rel");
    fs::create_directory_symlink(dest / "sub", dest / "in_abs");
    // Leads back to the top, so a name reached through it, such as "self/pids", has to be held to
    // the same reservations as "pids".
    fs::create_directory_symlink(".", dest / "self");
    fs::create_directory_symlink("in_rel", dest / "chain");
    fs::create_directory_symlink("out_abs", dest / "chain_out");
    fs::create_symlink("file", dest / "to_file");
  }
};

// Walks one shared tree through every link of the fixture, then checks the disk, since a refused
// walk must also leave nothing behind.
TEST(extract_tree, walks_never_leave_the_destination_or_enter_reserved_names) {
  Hostile h;
  auto tree = Tree::open(h.dest);
  ASSERT_TRUE(tree) << tree.error().full();
  // at_root is a success that ends on the destination itself, reported by the root flag. error is
  // a failure that isn't a reservation, such as a regular file used as a folder.
  enum Outcome { inside, at_root, outside, reserved, error };
  struct Case {
    std::string rel;
    Outcome outcome;
  };
  const Case cases[] = {
      {"", at_root},
      {"sub", inside},
      {"sub/new/deeper", inside},  // created
      {"in_rel", inside},
      {"in_abs/made", inside},
      {"chain", inside},
      {"self", at_root},
      {"self/self/sub", inside},
      {"out_abs", outside},
      {"out_abs/x", outside},
      {"out_rel", outside},
      {"up", outside},
      {"up/outside", outside},
      {"prefix", outside},
      {"through_sub", outside},
      {"chain_out", outside},
      {"dangling_out", error},
      {"file", error},
      {"to_file", error},
      {"file/x", error},
      {".env", reserved},
      {"velmar.yml.bak.1/x", reserved},
      {"pids", reserved},
      {"self/pids", reserved},
      {"self/.env/x", reserved},
      {"sub/.env", inside},  // reserved only at the top
  };
  for (const auto& c : cases) {
    // Creation is on even for the paths that must fail, which gives the checks after the loop
    // their meaning: a refusal that came too late would leave a folder on disk.
    auto d = tree->dir(c.rel, true);
    switch (c.outcome) {
      case inside:
      case at_root:
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(d) << c.rel << ": " << d.error().full();
        EXPECT_EQ(d->root, c.outcome == at_root) << c.rel;
        break;
      case outside:
        ASSERT_FALSE(d) << c.rel;
        EXPECT_NE(d.error().text.find("leads outside the install directory"), std::string::npos)
            << c.rel << ": " << d.error().full();
        break;
      case reserved:
        ASSERT_FALSE(d) << c.rel;
        EXPECT_TRUE(d.error().reserved) << c.rel << ": " << d.error().full();
        break;
      case error:
        ASSERT_FALSE(d) << c.rel;
        EXPECT_FALSE(d.error().reserved) << c.rel;
        break;
    }
  }
  EXPECT_TRUE(fs::is_directory(h.dest / "sub" / "new" / "deeper"));
  // "in_abs/made" was requested through a link, so the new folder must appear in the link's
  // target, sub.
  EXPECT_TRUE(fs::is_directory(h.dest / "sub" / "made"));
  EXPECT_FALSE(fs::exists(h.dest / ".env"));
  EXPECT_FALSE(fs::exists(h.dest / "pids"));
  EXPECT_EQ(testing::snapshot(h.outside),
            (std::map<std::string, std::string>{
                {"secret.txt", testing::describe(h.outside / "secret.txt")}}));
  EXPECT_TRUE(fs::is_empty(h.lookalike));
  EXPECT_FALSE(fs::exists(h.outside / "missing"));
}

TEST(extract_tree, without_create_a_missing_directory_is_an_error) {
  Hostile h;
  auto tree = Tree::open(h.dest);
  ASSERT_TRUE(tree);
  // "sub" exists and only the last component is missing, so the expected ENOENT can come from
  // nothing but "none".
  auto d = tree->dir("sub/none", false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, fsx::error_text(ENOENT));
  EXPECT_FALSE(fs::exists(h.dest / "sub" / "none"));
}

TEST(extract_tree, a_replaced_link_is_not_followed_through_the_cache) {
  Hostile h;
  auto tree = Tree::open(h.dest);
  ASSERT_TRUE(tree);
  // This first lookup resolves the link to sub, giving the tree a chance to remember the answer
  // before the link changes.
  ASSERT_TRUE(tree->dir("in_rel", false));
  // The link now leads outside; a lookup after forget() must see that.
  fsx::Fd dir(::open(h.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Goes through remove_existing, which is handed the tree, rather than deleting the link behind
  // the tree's back.
  ASSERT_TRUE(remove_existing(*tree, dir.get(), "in_rel"));
  fs::create_directory_symlink(h.outside, h.dest / "in_rel");
  // The new target is an existing folder, so with creation off the failure can't be put down to a
  // missing directory.
  EXPECT_FALSE(tree->dir("in_rel", false));
}

TEST(extract_tree, reserved_top_level_names_take_regular_files_only) {
  // The two differ only in the root flag, so a different answer for the same name must come from
  // being at the top.
  const Dir top{AT_FDCWD, true}, below{AT_FDCWD, false};
  struct Case {
    Dir parent;
    std::string name;
    bool regular;
    bool allowed;
  };
  // At the top ".env" passes only as a regular file, while "pids" is refused even as one. Below
  // the top both pass as other types.
  const Case cases[] = {
      {top, "bin", false, true},
      {top, ".env", true, true},
      {top, ".env", false, false},
      {top, "velmar.yml.bak.9", false, false},
      {top, ".installed.tmp", false, false},
      {top, "pids", true, false},
      {below, ".env", false, true},
      {below, "pids", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed_at(c.parent, c.name, c.regular), c.allowed)
        << c.name << (c.parent.root ? " at the top" : " below") << (c.regular ? " file" : " other");
}

TEST(extract_tree, making_room_removes_links_not_their_targets_and_never_a_folder) {
  Hostile h;
  auto tree = Tree::open(h.dest);
  ASSERT_TRUE(tree);
  fsx::Fd dir(::open(h.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::create_symlink(h.outside / "secret.txt", h.dest / "link");
  EXPECT_TRUE(remove_existing(*tree, dir.get(), "link"));
  EXPECT_FALSE(fs::is_symlink(h.dest / "link"));
  EXPECT_TRUE(remove_existing(*tree, dir.get(), "out_abs"));
  EXPECT_TRUE(remove_existing(*tree, dir.get(), "file"));
  // An absent name counts as success, so callers needn't check for existence first.
  EXPECT_TRUE(remove_existing(*tree, dir.get(), "nothing-here"));
  auto folder = remove_existing(*tree, dir.get(), "sub");
  ASSERT_FALSE(folder);
  // A real folder is refused even though the link to one, "out_abs", was removed just above.
  EXPECT_EQ(folder.error(), fsx::error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(h.dest / "sub"));
  // Both removed links led here, one to the file and one to its folder, so intact contents show
  // that neither was followed.
  EXPECT_EQ(testing::read_bytes(h.outside / "secret.txt"), "secret");
}

}  // namespace
}  // namespace velmar
