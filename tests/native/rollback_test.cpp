// Keeping the version an update replaced, and going back to it: what is kept, what a
// rollback puts in place, what it refuses, what a kill at any step of an update or a rollback
// leaves once the next run has settled it, and hostile records of a rollback.
#include "commands/rollback.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "archive_fixtures.hpp"
#include "commands/extract.hpp"
#include "commands/installed_marker.hpp"
#include "commands/kept_version.hpp"
#include "commands/settle.hpp"
#include "invoke.hpp"
#include "support/call_notes.hpp"
#include "support/install_lock.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using commands::RollbackStep;
using testing::TarEntry;

// These are the bytes the user's files must hold once an update, rollback or settling is over. The
// names matter too: user_files() looks up just these, and release_part() leaves them out, so a
// name added here changes both comparisons.
const std::map<std::string, std::string> kUserFiles = {
    {".env", "# mine\nOPENAI_API_KEY=sk-after-update\n"},
    {"velmar.yml", "team: blue\n"},
    {"velmar.yml.bak.1700000000", "team: red\n"},
};

// Matches part of a note, so a test can quote the wording it cares about and leave out the rest.
// The tests take the notes once before the step they examine, which keeps messages from their own
// setup out of the search.
bool contains(const std::vector<std::string>& notes, std::string_view part) {
  for (const auto& n : notes)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// One throwaway home with an installation in it. The members are initialised in the order they are
// declared: scratch must come first because the paths are built from it, and env must follow home.
// Being first, scratch is also destroyed last. The loops below make a new Product for each case,
// so no case sees another's files.
struct Product {
  testing::ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path velmar = home / ".velmar";
  fs::path install = velmar / "local";
  fs::path kept = velmar / "previous";
  fs::path backup = velmar / "local.bak";
  // The record of a rollback under way. The tests further down plant it as JSON with a "from" and
  // a "to" version; it must be gone once a rollback has finished or been settled.
  fs::path journal = velmar / "local.rollback";
  paths::Env env = testing::fake_env({{"HOME", home.string()}});

  // Builds the archive for a version once per Product and reuses it afterwards. The version goes
  // into file contents and into one file name, so a tree mixed from 1.0.0 and 2.0.0 differs from
  // both releases: it would hold, for example, share/release-notes-1.0.0.txt beside a 2.0.0
  // README.md.
  fs::path archive(const std::string& version) const {
    const fs::path a = scratch / ("release-" + version + ".tar.gz");
    if (!fs::exists(a)) {
      std::vector<TarEntry> files = {
          {"velmar-launcher", "#!/bin/sh\n# " + version + "\n", TarEntry::file, 0755},
          {"README.md", "Velmar Studio " + version + "\n"},
          {"share/release-notes-" + version + ".txt", version},
          {"lib/python/site.py", "v = '" + version + "'\n"},
          {"lib/python/current", "site.py", TarEntry::symlink},
      };
      testing::write_tar(a, files);
    }
    return a;
  }
  // The release files of `version` as they lie in an installation.
  std::map<std::string, std::string> release(const std::string& version) const {
    // The expected tree comes from unpacking the same archive into a separate scratch folder under
    // its own HOME, so asking for it leaves the installation being tested alone. The snapshot is
    // returned by value and outlives that folder. EXPECT is used because an ASSERT cannot return
    // from a function that yields a map.
    testing::ScratchDir d;
    commands::ExtractOptions o;
    o.env = testing::fake_env({{"HOME", (d / "h").string()}});
    EXPECT_TRUE(
        commands::extract_archive(archive(version).string(), (d / "x").string(), nullptr, o));
    return testing::snapshot(d / "x");
  }
  commands::ExtractOptions extract_options(const std::string& version) const {
    commands::ExtractOptions o;
    o.env = env;
    // Does nothing in place of ending a process, so a pid found in the installation, such as the
    // one planted in the first test, leads to no signal from the test run.
    o.terminate = [](pid_t) {};
    // With a version given, extract_archive writes the marker for the new release itself; the test
    // that stops an update after the swap relies on this, since it never calls write_installed.
    o.version = version;
    return o;
  }
  // Goes through the two calls of a complete install or update: the files first, then the record
  // with its date. The tests that interrupt an update call extract_archive directly instead, so
  // that the second call cannot cover up what the first left behind.
  void install_version(const std::string& version) const {
    ASSERT_EQ(commands::extract_archive(archive(version).string(), install.string(), nullptr,
                                        extract_options(version)),
              Result<void>{});
    ASSERT_EQ(commands::write_installed(version, {.env = env, .now_secs = 1'700'000'000}),
              Result<void>{});
  }
  void write_user_files(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, bytes] : files) testing::write_bytes(install / name, bytes);
    // Owner-only mode, so that a rollback can be checked for keeping the permissions as well as
    // the bytes. fs::permissions throws when the file is absent, so an .env must be among the
    // files given or already in place.
    fs::permissions(install / ".env", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::map<std::string, std::string> user_files() const {
    std::map<std::string, std::string> out;
    // A missing file is left out of the result instead of being read, so a comparison with
    // kUserFiles fails by showing which name is gone.
    for (const auto& [name, bytes] : kUserFiles)
      if (fs::exists(install / name)) out[name] = testing::read_bytes(install / name);
    return out;
  }
  std::string marker_version(const fs::path& dir) const {
    // Parsing is told not to throw. Text that is not JSON gives a discarded value, which is no
    // object, so the result is an empty string and the comparison fails with a readable message.
    auto doc = Json::parse(testing::read_bytes(dir / ".installed"), nullptr, false);
    return doc.is_object() && doc.contains("version") ? doc["version"].get<std::string>() : "";
  }
  // The installation's tree without the user's files and the installer's own records.
  std::map<std::string, std::string> release_part(const fs::path& dir) const {
    auto all = testing::snapshot(dir);
    // The filter is narrow on purpose: logs are dropped by prefix, but a leftover pids folder or a
    // file from another release stays in the map and makes the comparison fail. The marker has to
    // go because release() unpacks without one.
    std::erase_if(all, [](const auto& kv) {
      return kUserFiles.contains(kv.first) || kv.first == ".installed" ||
             kv.first == ".rolled-back" || kv.first.starts_with("logs");
    });
    return all;
  }
  commands::RollbackOptions options() const {
    commands::RollbackOptions o;
    o.env = env;
    o.terminate = [](pid_t) {};
    // Later than the 1'700'000'000 that install_version records, so a rollback happens after the
    // installs it undoes, and fixed, so that no result depends on the clock.
    o.now_secs = 1'800'000'000;
    return o;
  }
  commands::SettleOptions settle_options() const { return {.env = env, .now_secs = 1'800'000'000}; }
  // From 1.0.0, with the user's files, to 2.0.0; then the user changes a key.
  void updated_once() const {
    // The starting point of most rollback tests: 2.0.0 installed, 1.0.0 kept. The user's files are
    // written twice with different bytes, so a test can tell the current .env (sk-after-update)
    // from the one that was there when the update ran (sk-before). Restoring the older one would
    // lose the user's change.
    install_version("1.0.0");
    write_user_files({{".env", "OPENAI_API_KEY=sk-before\n"},
                      {"velmar.yml", "team: old\n"},
                      {"velmar.yml.bak.1700000000", "team: red\n"}});
    install_version("2.0.0");
    write_user_files(kUserFiles);
  }
};

TEST(rollback, an_update_keeps_exactly_the_replaced_version_and_nothing_of_the_users) {
  Product p;
  p.install_version("1.0.0");
  EXPECT_FALSE(fs::exists(p.kept)) << "a fresh install keeps nothing";
  p.write_user_files(kUserFiles);
  testing::write_bytes(p.install / "logs/launcher-stdout.log", "old log\n");
  // Files that a running product leaves behind. Neither this nor the log belongs to the release,
  // so the exact comparison of the kept folder below fails if either was kept along with 1.0.0.
  testing::write_bytes(p.install / "pids/launcher.pid", "999999\n");

  (void)call_notes::take();
  p.install_version("2.0.0");
  auto kept = testing::snapshot(p.kept);
  ASSERT_EQ(p.marker_version(p.kept), "1.0.0");
  kept.erase(".installed");
  EXPECT_EQ(kept, p.release("1.0.0")) << "the kept folder holds 1.0.0 and nothing of the user's";
  EXPECT_EQ(p.user_files(), kUserFiles);
  EXPECT_TRUE(contains(call_notes::take(), "Kept 1.0.0 in " + p.kept.string()));
  auto state = commands::read_rollback(p.options());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->previous, "1.0.0");
  EXPECT_EQ(state->rolled_back_from, std::nullopt);

  p.install_version("3.0.0");
  EXPECT_EQ(p.marker_version(p.kept), "2.0.0");
  EXPECT_EQ(p.release_part(p.kept), p.release("2.0.0")) << "2.0.0 only";
  // Lists the whole folder instead of probing known names, so a backup, journal or temporary
  // folder left by either update is noticed whatever it is called.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(p.velmar)) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"local", "previous"}));
}

TEST(rollback, an_update_without_room_for_the_kept_version_still_succeeds_and_says_so) {
  Product p;
  p.install_version("1.0.0");
  p.install_version("2.0.0");
  ASSERT_EQ(p.marker_version(p.kept), "1.0.0");
  // Built by hand because extract_options would set a version. Without one, the marker turns up in
  // the new tree only when the old one is carried over, and the free-space answer below uses that
  // moment as its switch.
  commands::ExtractOptions o;
  o.env = p.env;
  o.terminate = [](pid_t) {};
  // Plenty while unpacking; short once the release is in and the user's marker carried over,
  // when only keeping is left.
  o.limits.free_space = [&p](int) -> std::optional<std::uint64_t> {
    // 1 << 30 bytes is 1 GiB, enough to unpack these tiny archives; 1 << 20 is 1 MiB, the "1.0 MB"
    // in the note expected below.
    return fs::exists(p.install / ".installed") ? std::uint64_t{1} << 20 : std::uint64_t{1} << 30;
  };
  (void)call_notes::take();
  ASSERT_EQ(commands::extract_archive(p.archive("3.0.0").string(), p.install.string(), nullptr, o),
            Result<void>{});
  EXPECT_EQ(p.release_part(p.install), p.release("3.0.0"));
  EXPECT_FALSE(fs::exists(p.kept)) << "neither 2.0.0 nor the 1.0.0 kept before";
  EXPECT_FALSE(fs::exists(p.backup));
  EXPECT_TRUE(contains(call_notes::take(),
                       "The previous version was not kept: 2.0.0 would leave only 1.0 MB free"));
}

TEST(rollback, puts_the_kept_version_back_with_the_users_current_files) {
  Product p;
  p.updated_once();
  (void)call_notes::take();
  auto done = commands::rollback("1.0.0", p.options());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->from, "2.0.0");
  EXPECT_EQ(done->to, "1.0.0");
  EXPECT_EQ(p.release_part(p.install), p.release("1.0.0"));
  EXPECT_EQ(p.marker_version(p.install), "1.0.0");
  EXPECT_EQ(p.user_files(), kUserFiles) << "the files as changed after the update";
  EXPECT_EQ(fs::status(p.install / ".env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& gone : {p.kept, p.backup, p.journal}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(contains(call_notes::take(), "Rolled back from 2.0.0 to 1.0.0"));
  // 2.0.0 waits aside until 1.0.0 has started, then goes.
  const fs::path replaced = p.velmar / "local.replaced";
  EXPECT_EQ(p.release_part(replaced), p.release("2.0.0"));
  // Removing the replaced version is a call of its own, made after the rollback. Until then 2.0.0
  // lies whole in local.replaced, as the line above checks.
  EXPECT_EQ(commands::remove_replaced_version(p.options()), Result<void>{});
  EXPECT_FALSE(fs::exists(replaced));

  auto state = commands::read_rollback(p.options());
  ASSERT_TRUE(state);
  // Going back uses up the kept version, since it becomes the installation. So no second rollback
  // is offered, while the version that was left is still reported.
  EXPECT_EQ(state->previous, std::nullopt);
  EXPECT_EQ(state->rolled_back_from, "2.0.0");
}

TEST(rollback, refuses_what_cannot_be_put_back_whole_and_changes_nothing) {
  struct Case {
    const char* name;
    std::function<void(const Product&)> spoil;
    // The version the caller says it is going back to. With std::nullopt the rollback takes
    // whatever is kept; with "0.9.0" while 1.0.0 is kept it must refuse, because the folder is not
    // the one that was offered.
    std::optional<std::string> offered;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing kept", [](const Product& p) { fs::remove_all(p.kept); }, std::nullopt,
       "no previous version is kept"},
      {"no launcher", [](const Product& p) { fs::remove(p.kept / "velmar-launcher"); },
       std::nullopt, "is refused: velmar-launcher is missing"},
      {"the launcher is a link",
       [](const Product& p) {
         fs::remove(p.kept / "velmar-launcher");
         // The link leads to a regular file inside the same folder, so neither a missing target
         // nor a way out explains the refusal: the launcher has to be a file itself.
         fs::create_symlink("README.md", p.kept / "velmar-launcher");
       },
       std::nullopt, "is refused: velmar-launcher is missing"},
      {"no record", [](const Product& p) { fs::remove(p.kept / ".installed"); }, std::nullopt,
       "is refused: its version record is missing or unreadable"},
      {"another version than offered", [](const Product&) {}, "0.9.0",
       "is refused: it records version 1.0.0, not 0.9.0"},
      {"an absolute link out of it",
       [](const Product& p) { fs::create_symlink(p.scratch / "outside.txt", p.kept / "share/x"); },
       std::nullopt, "is refused: share/x links outside it"},
      {"a relative link out of it",
       [](const Product& p) {
         // Counted from lib/python, three steps up go to lib, then the kept folder, then .velmar,
         // one level too far. No outside.txt exists there, so the refusal rests on where the path
         // leads and not on finding a file.
         fs::create_symlink("../../../outside.txt", p.kept / "lib/python/up");
       },
       std::nullopt, "is refused: lib/python/up links outside it"},
      {"the folder is a link",
       [](const Product& p) {
         // The moved folder is still a complete 1.0.0, so the only thing wrong is that the kept
         // path is now a link to it.
         fs::rename(p.kept, p.scratch / "elsewhere");
         fs::create_directory_symlink(p.scratch / "elsewhere", p.kept);
       },
       std::nullopt, "is refused: it is not a folder"},
      // Each link below stays inside when its text is read alone; followed through the
      // link on its way, it leads out.
      {"a link through a link to a folder, then up",
       [](const Product& p) {
         fs::create_symlink("..", p.kept / "lib/python/up");  // lib: inside
         // Read as text from share, this goes to lib/python/up and two steps back up, ending in
         // lib. Followed, up already stands for lib, so the two steps lead to the kept folder and
         // then to .velmar, outside it.
         fs::create_symlink("../lib/python/up/../..", p.kept / "share/esc");
       },
       std::nullopt, "is refused: share/esc links outside it"},
      {"a chain of links to the lock file",
       [](const Product& p) {
         fs::create_symlink("..", p.kept / "lib/top");  // the tree's top
         // As text this is lib/installer.lock, inside the tree. Followed, lib/top is the kept
         // folder itself, and one step up from there is .velmar, where installer.lock lies.
         fs::create_symlink("lib/top/../installer.lock", p.kept / "lock");
       },
       std::nullopt, "is refused: lock links outside it"},
      {"a chain out of the home, made absolute to the installation",
       [](const Product& p) {
         fs::create_symlink("../..", p.kept / "lib/python/top");
         // As text, three steps up from lib/python/top end at the installation's own root.
         // Followed, top is already the root of the tree, so the three steps pass .velmar and home
         // and reach outside.txt in the scratch folder, the file written there before each case.
         fs::create_symlink(p.install / "lib/python/top/../../../outside.txt",
                            p.kept / "share/out");
       },
       std::nullopt, "is refused: share/out links outside it"},
      // A record not as the installer writes it names no version to go back to.
      {"a record without its date",
       [](const Product& p) {
         testing::write_bytes(p.kept / ".installed", R"({"version":"9.9.9"})");
       },
       std::nullopt, "is refused: its version record is malformed"},
      {"a record whose version holds controls",
       [](const Product& p) {
         // In the raw string the escape stays as JSON text and becomes a control character only
         // when parsed. The record has its date, so the version's content is the reason for the
         // refusal.
         testing::write_bytes(
             p.kept / ".installed",
             R"({"version":"9.9.9\u001b[2J","installed_at":"2020-01-01T00:00:00Z"})");
       },
       std::nullopt, "is refused: its version record is malformed"},
      {"a record that is also another file",
       [](const Product& p) { fs::create_hard_link(p.kept / ".installed", p.scratch / "other"); },
       std::nullopt, "is refused: its version record is not the installer's"},
      {"links that stay inside",
       [](const Product& p) {
         fs::create_symlink("../../README.md", p.kept / "lib/python/readme");
         // An absolute link into the installation counts as inside, although it points out of the
         // kept folder now: after the rollback this tree lies at that very path.
         fs::create_symlink(p.install / "README.md", p.kept / "share/readme");
         fs::create_symlink("..", p.kept / "lib/python/up");
         // Followed step by step: up is lib, python/up is lib again, one step up is the root, and
         // README.md is there. A check that refused every link passing through another would fail
         // here.
         fs::create_symlink("../lib/python/up/python/up/../README.md", p.kept / "share/chained");
         // The folder "missing" does not exist, so the link leads nowhere, yet its steps go from
         // share/missing to share and to the root. A dangling link that stays inside is no reason
         // to refuse.
         fs::create_symlink("missing/../../README.md", p.kept / "share/dangling");
       },
       "1.0.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Product p;
    p.updated_once();
    testing::write_bytes(p.scratch / "outside.txt", "not yours\n");
    c.spoil(p);
    // Both snapshots are taken after the spoiling, so "changes nothing" includes leaving the
    // spoiled folder as it was found, without repairing or deleting it.
    const auto installed = testing::snapshot(p.install);
    const auto kept = testing::snapshot(p.kept);
    (void)call_notes::take();
    auto done = commands::rollback(c.offered, p.options());
    EXPECT_EQ(testing::read_bytes(p.scratch / "outside.txt"), "not yours\n");
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
      // An accepted rollback replaces the installation and uses up the kept folder, so the checks
      // for unchanged trees below do not apply to it.
      continue;
    }
    EXPECT_FALSE(done) << "accepted";
    if (done) continue;  // the other cases still run
    EXPECT_TRUE(done.error().starts_with("Could not go back to the previous version: "))
        << done.error();
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    EXPECT_TRUE(contains(call_notes::take(), "Rollback refused: "));
    EXPECT_EQ(testing::snapshot(p.install), installed);
    EXPECT_EQ(testing::snapshot(p.kept), kept);
    EXPECT_FALSE(fs::exists(p.journal));

    // What is offered beforehand: a folder whose record cannot be read is no version to go
    // back to, and says why instead of passing for none kept.
    auto state = commands::read_rollback(p.options());
    ASSERT_TRUE(state) << state.error();
    // Three outcomes are told apart: a version on offer, nothing kept, and a folder that is
    // refused with a reason. The case with "0.9.0" belongs to the first, because its folder is
    // sound and only the request was wrong.
    if (state->previous || std::string_view(c.name) == "nothing kept") {
      EXPECT_EQ(state->refused, std::nullopt);
    } else {
      ASSERT_TRUE(state->refused) << "a refused folder passes for none kept";
      EXPECT_NE(state->refused->find(c.error), std::string::npos) << *state->refused;
    }
  }
}

TEST(rollback, a_link_that_never_ends_is_refused_in_bounded_time) {
  Product p;
  p.updated_once();
  // Each time the link is followed, another x is added: loop, loop/x, loop/x/x and so on. The path
  // never settles, so the check must limit how far it follows and then treat the link as one
  // leading outside.
  fs::create_symlink("loop/x", p.kept / "share/loop");
  auto checked = commands::kept::check(p.kept, p.install, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("share/loop links outside it"), std::string::npos)
      << checked.error();
}

TEST(rollback, kept_copies_of_user_files_never_replace_the_current_ones) {
  Product p;
  p.updated_once();
  // A kept folder normally holds none of these names. They are planted for every entry of
  // kUserFiles to show that the user's files are taken from the version being left, even when the
  // kept folder has its own.
  testing::write_bytes(p.kept / ".env", "OPENAI_API_KEY=sk-planted\n");
  testing::write_bytes(p.kept / "velmar.yml", "planted: yes\n");
  testing::write_bytes(p.kept / "velmar.yml.bak.1700000000", "planted: yes\n");
  ASSERT_TRUE(commands::rollback(std::nullopt, p.options()));
  EXPECT_EQ(p.user_files(), kUserFiles);
}

struct Kill {
  RollbackStep step;
  // Counts from 1 how often the step must be reported before the kill. carried_over is reported
  // more than once, so 2 stops the run when some of the user's files have come over already.
  int nth;
  std::string expected;  // the version installed once the next run has settled
};

TEST(rollback_crash, a_kill_at_any_step_leaves_one_whole_version_and_the_users_files) {
  // The swap is the dividing line. Killed before it is reported, the rollback is undone and 2.0.0
  // stays; from swapped onwards the next run finishes it and 1.0.0 stays. A new step added to the
  // rollback belongs in this table on the matching side.
  const Kill kills[] = {
      {RollbackStep::journal_written, 1, "2.0.0"}, {RollbackStep::moved_aside, 1, "2.0.0"},
      {RollbackStep::swapped, 1, "1.0.0"},         {RollbackStep::carried_over, 1, "1.0.0"},
      {RollbackStep::carried_over, 2, "1.0.0"},    {RollbackStep::marker_written, 1, "1.0.0"},
      {RollbackStep::before_removal, 1, "1.0.0"},
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.step)) + "/" + std::to_string(k.nth));
    Product p;
    p.updated_once();
    // The child gets a copy of any output still in the stdio buffers. Flushing before the fork
    // keeps that text from being printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto o = p.options();
      int seen = 0;
      o.on_step = [&](RollbackStep s) {
        // SIGKILL cannot be caught, so no destructor or error path gets to tidy up, and the next
        // run finds the disk just as it was at this step. If the step is never reported, the child
        // ends through _exit(3) instead, which also skips the destructors, so its copy of Product
        // does not delete the scratch folder the parent still needs.
        if (s == k.step && ++seen == k.nth) ::raise(SIGKILL);
      };
      (void)commands::rollback(std::nullopt, o);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step not reached";

    // The next run of the installer.
    ASSERT_TRUE(commands::settle_installation(p.settle_options()));
    auto state = commands::read_rollback(p.options());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(p.marker_version(p.install), k.expected);
    EXPECT_EQ(p.release_part(p.install), p.release(k.expected)) << "one whole version";
    EXPECT_EQ(p.user_files(), kUserFiles) << "byte for byte";
    EXPECT_FALSE(fs::exists(p.backup));
    EXPECT_FALSE(fs::exists(p.journal));
    if (k.expected == "2.0.0") {
      EXPECT_EQ(state->previous, "1.0.0") << "undone: 1.0.0 is still there to go back to";
      // Undoing is only complete if the same rollback can then be carried out in full, so it is
      // run again here without a kill.
      auto done = commands::rollback("1.0.0", p.options());
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(p.release_part(p.install), p.release("1.0.0"));
      EXPECT_EQ(p.user_files(), kUserFiles);
    } else {
      EXPECT_EQ(state->previous, std::nullopt);
      EXPECT_EQ(state->rolled_back_from, "2.0.0");
    }
  }
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

TEST(rollback, a_reinstall_keeps_the_version_kept_before) {
  Product p;
  p.updated_once();  // 2.0.0, with 1.0.0 kept
  (void)call_notes::take();
  // The installed version and the new one are both 2.0.0. Keeping the replaced copy as usual would
  // overwrite 1.0.0, the only version there is to go back to.
  p.install_version("2.0.0");
  EXPECT_EQ(p.marker_version(p.kept), "1.0.0");
  EXPECT_EQ(p.release_part(p.kept), p.release("1.0.0")) << "not a copy of 2.0.0";
  EXPECT_EQ(p.user_files(), kUserFiles);
  EXPECT_TRUE(contains(call_notes::take(), "it was 2.0.0 again; the version kept before stays"));
  auto done = commands::rollback("1.0.0", p.options());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(p.release_part(p.install), p.release("1.0.0"));
}

TEST(rollback, a_stop_after_the_swap_leaves_the_new_files_under_their_own_marker) {
  Product p;
  p.install_version("1.0.0");
  p.write_user_files(kUserFiles);
  auto o = p.extract_options("2.0.0");
  std::stop_source stop;
  o.stop = stop.get_token();
  // The installer is asked to close while the user's files come over.
  o.on_step = [&](commands::ExtractStep s) {
    // The request comes after the new files are in place. Whatever the call returns, the files and
    // the marker must agree: new files under a 1.0.0 marker would make later runs take 2.0.0 for
    // the older version.
    if (s == commands::ExtractStep::carried_over) stop.request_stop();
  };
  (void)commands::extract_archive(p.archive("2.0.0").string(), p.install.string(), nullptr, o);
  EXPECT_EQ(p.marker_version(p.install), "2.0.0");
  EXPECT_EQ(p.release_part(p.install), p.release("2.0.0"));
  EXPECT_EQ(p.user_files(), kUserFiles);
}

// A kill at each step of an update; the next run settles before it reads anything.
TEST(settle, a_kill_at_any_step_of_an_update_leaves_one_whole_version_named_by_its_marker) {
  using commands::ExtractStep;
  struct UpdateKill {
    ExtractStep step;
    int nth;
    std::string expected;  // the version installed once the next run has settled
  };
  // For an update the dividing line is the new marker. Up to entry_done the old version returns,
  // even at the fourth of the archive's five entries; from marker_written onwards 2.0.0 stays and
  // the next run completes it.
  const UpdateKill kills[] = {
      {ExtractStep::before_move, 1, "1.0.0"},    {ExtractStep::moved_aside, 1, "1.0.0"},
      {ExtractStep::entry_done, 1, "1.0.0"},     {ExtractStep::entry_done, 4, "1.0.0"},
      {ExtractStep::marker_written, 1, "2.0.0"}, {ExtractStep::carried_over, 1, "2.0.0"},
      {ExtractStep::carried_over, 3, "2.0.0"},   {ExtractStep::before_backup_removal, 1, "2.0.0"},
  };
  for (const UpdateKill& k : kills) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.step)) + "/" + std::to_string(k.nth));
    Product p;
    p.install_version("1.0.0");
    p.write_user_files(kUserFiles);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto o = p.extract_options("2.0.0");
      int seen = 0;
      o.on_step = [&](ExtractStep s) {
        if (s == k.step && ++seen == k.nth) ::raise(SIGKILL);
      };
      (void)commands::extract_archive(p.archive("2.0.0").string(), p.install.string(), nullptr, o);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step not reached";

    auto settled = commands::settle_installation(p.settle_options());
    ASSERT_TRUE(settled) << settled.error();
    // Reads the marker through the environment, as the installer's own detection does, instead of
    // from a known path. The outer value tells whether the reading worked, the inner one whether
    // an installation was found, so both are tested.
    auto marker = commands::read_installed({.env = p.env});
    ASSERT_TRUE(marker && *marker) << "detection finds the installation";
    EXPECT_EQ((*marker)->version, k.expected);
    EXPECT_EQ(p.release_part(p.install), p.release(k.expected)) << "one whole version";
    EXPECT_EQ(p.user_files(), kUserFiles) << "byte for byte";
    EXPECT_FALSE(fs::exists(p.backup));
    if (k.expected == "2.0.0") {
      EXPECT_EQ(p.marker_version(p.kept), "1.0.0") << "kept as the finished update keeps it";
    }
    // And the road goes on from there.
    p.install_version("3.0.0");
    // A leftover from the interrupted update could still trip or mix into a later one, so a full
    // update follows each kill.
    EXPECT_EQ(p.release_part(p.install), p.release("3.0.0"));
    EXPECT_EQ(p.user_files(), kUserFiles);
  }
}

TEST(settle, hostile_rollback_records_are_never_trusted_and_never_block_an_update) {
  struct Case {
    const char* name;
    std::function<void(const Product&)> plant;
    std::string note;
    // False just for the case that deletes the kept folder itself. In the others settling must
    // leave that folder alone, whatever the record claims.
    bool kept_stays = true;
  };
  const auto journal = [](const Product& p, const std::string& text) {
    testing::write_bytes(p.journal, text);
  };
  const Case cases[] = {
      {"a version that never existed, and nothing kept",
       [&](const Product& p) {
         fs::remove_all(p.kept);
         journal(p, R"({"from":"2.0.0","to":"9.9.9"})");
       },
       "matches nothing on disk: it was removed", false},
      {"a kept version said to be in place that is not",
       [&](const Product& p) { journal(p, R"({"from":"1.0.0","to":"2.0.0"})"); },
       "matches nothing on disk: it was removed"},
      {"no record at all", [&](const Product& p) { journal(p, "not json"); },
       "matches nothing on disk: it was removed"},
      {"a folder", [](const Product& p) { testing::write_bytes(p.journal / "inside", "x"); },
       "is not one the installer wrote: it was set aside as"},
      {"a link to a file elsewhere",
       [](const Product& p) { fs::create_symlink(p.scratch / "outside.txt", p.journal); },
       "is not one the installer wrote: it was set aside as"},
      {"a record under two names",
       [&](const Product& p) {
         journal(p, R"({"from":"2.0.0","to":"1.0.0"})");
         // The versions in this record are true, so its second name alone causes it to be set
         // aside. The last case plants the same text under a single name, and there it is accepted
         // and the rollback undone.
         fs::create_hard_link(p.journal, p.scratch / "other-name");
       },
       "is not one the installer wrote: it was set aside as"},
      // Killed before its first rename: a true record of a rollback not begun.
      {"a rollback killed before it moved anything",
       [&](const Product& p) { journal(p, R"({"from":"2.0.0","to":"1.0.0"})"); },
       "An interrupted rollback was undone: 2.0.0 stays installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Product p;
    p.updated_once();
    testing::write_bytes(p.scratch / "outside.txt", "not yours\n");
    c.plant(p);
    const auto installed = testing::snapshot(p.install);
    auto settled = commands::settle_installation(p.settle_options());
    ASSERT_TRUE(settled) << settled.error();
    // Exactly one note: the planted record is dealt with once and settling reports nothing else.
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_NE(settled->front().find(c.note), std::string::npos) << settled->front();
    EXPECT_EQ(testing::snapshot(p.install), installed) << "the installation is not touched";
    EXPECT_EQ(p.marker_version(p.install), "2.0.0");
    // symlink_status looks at the link itself. Asking with the plain path would follow it and
    // could not tell a dangling link left in place from a removed one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.journal)));
    EXPECT_EQ(testing::read_bytes(p.scratch / "outside.txt"), "not yours\n");
    EXPECT_EQ(fs::exists(p.kept), c.kept_stays);
    p.install_version("3.0.0");
    EXPECT_EQ(p.release_part(p.install), p.release("3.0.0"));
    // Holds in every case, also where nothing was kept before: the update replaced 2.0.0, so that
    // is the version to keep.
    EXPECT_EQ(p.marker_version(p.kept), "2.0.0");
  }
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// `velmar-installer --check --json` in the product's home, with a release server that does
// not answer: the check still reads and reports what is installed.
struct Checked {
  Json report;
  std::string err;
};
Checked check(const Product& p) {
  const fs::path err = p.scratch / "check-stderr.txt";
  // Runs the real program through the shell, hence the quoting of both paths. NO_PROXY keeps a
  // proxy set on the test machine from answering in place of the silent server, and stderr goes to
  // a file so that notes do not mix with the JSON on stdout.
  const std::string line = "env HOME=" + testing::shell_quote(p.home.string()) +
                           " VELMAR_MANIFEST_URL_OVERRIDE=http://127.0.0.1:9/studio/manifest.json"
                           " NO_PROXY='*' " +
                           std::string(VELMAR_INSTALLER_BIN) + " --check --json 2>" +
                           testing::shell_quote(err.string());
  std::string out;
  if (FILE* f = ::popen(line.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  // The stderr file is read after pclose, which waits for the program to end, so it is complete by
  // then.
  return {Json::parse(out, nullptr, false), testing::read_bytes(err)};
}

// Runs `work` in a child process that SIGKILLs itself when `kill_now` says so.
template <class Work>
void killed_in_child(Work work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child works on its own copy of memory but on the same files, so the parent sees on disk
    // what the killed run left. The callback decides when to die; returning from work without the
    // kill leads to exit code 3 and the failure below.
    work([] { ::raise(SIGKILL); });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step not reached";
}

TEST(settle, a_check_after_a_kill_mid_update_reports_the_installation_it_settled) {
  // Both steps come before the new marker is written, so 1.0.0 is the version expected in either
  // case. Nothing here calls settle_installation: the check program has to do the settling before
  // it reports.
  for (const auto step : {commands::ExtractStep::moved_aside, commands::ExtractStep::entry_done}) {
    SCOPED_TRACE(static_cast<int>(step));
    Product p;
    p.install_version("1.0.0");
    p.write_user_files(kUserFiles);
    killed_in_child([&](auto kill) {
      auto o = p.extract_options("2.0.0");
      o.on_step = [&](commands::ExtractStep s) {
        if (s == step) kill();
      };
      (void)commands::extract_archive(p.archive("2.0.0").string(), p.install.string(), nullptr, o);
    });
    const auto checked = check(p);
    EXPECT_EQ(checked.report["installed_version"], "1.0.0") << checked.report.dump() << checked.err;
    EXPECT_EQ(p.release_part(p.install), p.release("1.0.0"));
    EXPECT_EQ(p.user_files(), kUserFiles);
    EXPECT_FALSE(fs::exists(p.backup));
  }
}

TEST(settle, a_check_settles_nothing_while_another_installer_holds_the_lock) {
  Product p;
  p.updated_once();
  // A rollback under way: the installation moved aside, the kept one not yet in its place.
  killed_in_child([&](auto kill) {
    auto o = p.options();
    o.on_step = [&](RollbackStep s) {
      if (s == RollbackStep::moved_aside) kill();
    };
    (void)commands::rollback(std::nullopt, o);
  });
  // Covers the whole folder with the installation moved aside, the kept version and the journal,
  // so any move the check makes towards finishing or undoing the rollback shows up.
  const auto before = testing::snapshot(p.velmar);
  {
    // Held by this process while the check runs as another one, and released at the end of the
    // block. The program must then report that it leaves things as they are instead of settling
    // under the other installer's hands.
    auto held = install_lock::try_lock(p.velmar / "installer.lock");
    ASSERT_TRUE(held && std::holds_alternative<install_lock::Lock>(*held));
    const auto checked = check(p);
    EXPECT_NE(checked.err.find("a check settles nothing; the next run of the installer settles it"),
              std::string::npos)
        << checked.err;
    auto after = testing::snapshot(p.velmar);
    // Taking the lock may create its file or change it, which says nothing about the rollback, so
    // it is left out on both sides.
    after.erase("installer.lock");
    auto expected = before;
    expected.erase("installer.lock");
    EXPECT_EQ(after, expected) << "nothing finished, undone or removed";
  }
  // Once the lock is free, the check settles it: the rollback never began.
  const auto checked = check(p);
  EXPECT_EQ(checked.report["installed_version"], "2.0.0") << checked.report.dump() << checked.err;
  EXPECT_EQ(p.release_part(p.install), p.release("2.0.0"));
  EXPECT_EQ(p.user_files(), kUserFiles);
  // Undoing puts 2.0.0 back without using up the kept version, so the rollback can still be asked
  // for later.
  EXPECT_EQ(p.marker_version(p.kept), "1.0.0");
  for (const auto& gone : {p.backup, p.journal}) EXPECT_FALSE(fs::exists(gone)) << gone;
}

TEST(settle, a_check_never_writes_the_version_a_planted_rollback_record_names) {
  Product p;
  p.updated_once();
  // With nothing kept, no 9.9.9 exists anywhere on disk. The version reported must come from the
  // installation's own marker, and the marker must not be rewritten to match the record, which is
  // removed.
  fs::remove_all(p.kept);
  testing::write_bytes(p.journal, R"({"from":"2.0.0","to":"9.9.9"})");
  const auto checked = check(p);
  EXPECT_EQ(checked.report["installed_version"], "2.0.0") << checked.report.dump();
  EXPECT_EQ(p.marker_version(p.install), "2.0.0");
  EXPECT_FALSE(fs::exists(p.journal));
}

}  // namespace
}  // namespace velmar
