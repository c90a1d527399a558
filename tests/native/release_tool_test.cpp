// velmar-release, run as release engineers run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "file_fixtures.hpp"
#include "support/file_index.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using testing::ScratchDir;
using testing::slurp;
using testing::write_file;
namespace fs = std::filesystem;

// `status` is the exit code, or -1 when the command did not exit normally. Tests that expect a
// refusal compare it with 1, so a crash is not mistaken for one.
struct Ran {
  int status;
  std::string err;
  std::string out;
};

// The whole command goes through a shell without quoting: `env` is a NAME=value prefix, and `args`
// is split at spaces. Paths and arguments given here must therefore hold no spaces or shell
// characters. The two capture files lie directly in the scratch folder, outside `out`, so they do
// not disturb comparisons of the published files, and the next call overwrites them.
Ran release(const fs::path& scratch, const std::string& args, const std::string& env = "") {
  const fs::path err = scratch / "stderr.txt", out = scratch / "stdout.txt";
  const std::string cmd =
      env + " " + VELMAR_RELEASE_BIN + " " + args + " >" + out.string() + " 2>" + err.string();
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(err), slurp(out)};
}

struct Key {
  fs::path secret;
  std::string id;  // as minisign prints it
};

// `-W` makes a key without a password, so that signing later does not stop to ask for one. The id
// is the last word of the first line in the public key file. The check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
Key make_key(const fs::path& dir, const std::string& name) {
  const fs::path pub = dir / (name + ".pub"), secret = dir / (name + ".key");
  EXPECT_EQ(std::system(("minisign -G -W -p " + pub.string() + " -s " + secret.string() +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::istringstream lines(slurp(pub));
  std::string comment;
  std::getline(lines, comment);
  return {secret, comment.substr(comment.rfind(' ') + 1)};
}

// The tree covers the kinds of entry a release may hold: executables, a plain file, nested folders
// and a relative link that stays inside. Tests then change or add one thing, so a refusal can be
// traced to that change.
void sample_tree(const fs::path& src) {
  write_file(src / "velmar-launcher", std::string(5000, 'L'), 0755);
  write_file(src / "bin/uv", "#!/bin/sh\n", 0755);
  write_file(src / "share/notes.txt", "notes");
  fs::create_symlink("notes.txt", src / "share/notes-link");
}

// Flattens a folder into one string, so that two folders, or one folder before and after a run,
// can be compared with `==`. Paths are sorted because directory iteration has no fixed order.
// Links are listed by name without being followed, and file modes and times are not part of the
// result. A missing folder gives an empty string, which lets callers take a snapshot before the
// first publish.
std::string files_of(const fs::path& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (auto& p : paths)
    all += p.lexically_relative(dir).string() + "\n" +
           (fs::is_regular_file(fs::symlink_status(p)) ? slurp(p) : "") + "\n";
  return all;
}

TEST(velmar_release, the_same_input_gives_the_same_bytes) {
  ScratchDir dir;
  sample_tree(dir / "src");
  const std::string common = (dir / "src").string() +
                             " --version 1.0.0 --platform linux-x64 --base-url http://h/ "
                             "--format tar.zst --format tar.gz --format zip --out ";
  ASSERT_EQ(
      release(dir.path(), common + (dir / "a").string(), "SOURCE_DATE_EPOCH=1700000000").status, 0);
  // Later, with other file times: the epoch decides every time written.
  fs::last_write_time(dir / "src/share/notes.txt", fs::file_time_type::clock::now());
  ASSERT_EQ(
      release(dir.path(), common + (dir / "b").string(), "SOURCE_DATE_EPOCH=1700000000").status, 0);
  EXPECT_EQ(files_of(dir / "a"), files_of(dir / "b"));
  // Two empty folders would also compare equal, so this proves that there was something to
  // compare. The index and the pack are written beside the archives without being asked for as
  // formats.
  for (const char* ext : {"tar.zst", "tar.gz", "zip", "index", "pack"})
    EXPECT_TRUE(
        fs::exists(dir / "a/studio/1.0.0" / ("velmar-studio-linux-x64-1.0.0." + std::string(ext))))
        << ext;
}

TEST(velmar_release, publishes_every_platform_of_a_version_and_signs_what_minisign_accepts) {
  ScratchDir dir;
  sample_tree(dir / "linux");
  sample_tree(dir / "mac");
  const Key key = make_key(dir.path(), "k");
  const std::string out = " --base-url http://h/r --out " + (dir / "out").string();
  // One platform, then another joining the same version.
  auto ran =
      release(dir.path(), (dir / "mac").string() + " --version 1.0.0 --platform macos-arm" + out);
  // Publishing without a key is allowed while the folder holds no signed manifest, and the message
  // says so.
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "velmar-release: published 1.0.0 for macos-arm in " + (dir / "out").string() +
                         ", unsigned\n");
  ASSERT_EQ(
      release(dir.path(), (dir / "linux").string() + " --version 1.0.0 --platform linux-x64" + out)
          .status,
      0);
  // The next version for both in one run.
  write_file(dir / "linux/share/notes.txt", "notes of 2.0.0");
  write_file(dir / "mac/share/notes.txt", "notes of 2.0.0 for the mac");
  // With several platforms, each `--platform` names its own source folder after "=", and there is
  // no leading folder argument as in the runs above.
  ran = release(dir.path(),
                "--platform linux-x64=" + (dir / "linux").string() +
                    " --platform macos-arm=" + (dir / "mac").string() + " --version 2.0.0" + out +
                    " --sign-key " + key.secret.string(),
                "SOURCE_DATE_EPOCH=1700000123");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The id printed by the tool is compared with the one read from minisign's own public key file.
  EXPECT_EQ(ran.out, "velmar-release: published 2.0.0 for linux-x64, macos-arm in " +
                         (dir / "out").string() + ", signed with key " + key.id + "\n");

  const auto manifest = nlohmann::json::parse(slurp(dir / "out/studio/manifest.json"));
  EXPECT_EQ(manifest["version"], "2.0.0");
  // The base URL was given without a closing slash, while other tests give one; the slash must
  // appear exactly once. No format was asked for either, so this also fixes tar.zst as the
  // default.
  EXPECT_EQ(manifest["platforms"]["macos-arm"]["url"],
            "http://h/r/studio/2.0.0/velmar-studio-macos-arm-2.0.0.tar.zst");
  const auto& linux_entry = manifest["platforms"]["linux-x64"];
  EXPECT_EQ(linux_entry["url"], "http://h/r/studio/2.0.0/velmar-studio-linux-x64-2.0.0.tar.zst");
  EXPECT_EQ(linux_entry["index"]["url"],
            "http://h/r/studio/2.0.0/velmar-studio-linux-x64-2.0.0.index");
  // The size in the manifest must match the file on disk, not merely be present.
  EXPECT_EQ(linux_entry["pack"]["size"],
            fs::file_size(dir / "out/studio/2.0.0/velmar-studio-linux-x64-2.0.0.pack"));
  // Publishing 2.0.0 replaces the manifest but leaves the files of the earlier version in place.
  EXPECT_TRUE(fs::exists(dir / "out/studio/1.0.0/velmar-studio-linux-x64-1.0.0.pack"));

  // The signature is checked by minisign itself, which exits with 0 only if it accepts it, so the
  // test does not depend on the project's own verification code.
  EXPECT_EQ(std::system(("minisign -V -q -p " + (dir / "k.pub").string() + " -m " +
                         (dir / "out/studio/manifest.json").string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string sig = slurp(dir / "out/studio/manifest.json.minisig");
  // The signing time comes from SOURCE_DATE_EPOCH, which was set to 1700000123 for this run.
  EXPECT_NE(sig.find("\ntrusted comment: timestamp:1700000123\tfile:manifest.json\n"),
            std::string::npos)
      << sig;
}

// Installers decide by the version alone, and a manifest names one version for every platform:
// whatever they would misread is refused, naming the version to publish instead, and the
// folder stays as it was.
TEST(velmar_release, publishes_a_version_only_where_installers_take_it) {
  // `args` starts with SRC or CHANGED, which the loop replaces with a real folder. An empty `says`
  // matches any message, and is used for steps that only prepare the ground.
  struct Step {
    std::string args;  // after the source folder and --out
    int status;
    std::string says;  // in the message (stderr when refused, stdout when published)
  };
  // The steps of a case publish into one shared folder, in order, so each one meets what the
  // earlier ones left behind. Different cases do not affect one another.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string drop = "--drop-other-platforms";
  // The version proposed in a refusal is the published one with its last number raised: with 2.1.0
  // published, 2.0.5 is refused in favour of 2.1.1. A suffix does not count, so 2.0.0 after
  // 2.0.0-rc1 is taken as the same version and 2.0.1 is proposed. Repeating a version is accepted
  // when the files are the same, even in another archive format.
  const Case cases[] = {
      {"the same version with other files",
       {{"SRC --platform linux-x64 --version 2.0.0", 0, ""},
        {"CHANGED --platform linux-x64 --version 2.0.0", 1,
         "2.0.0 is already published for linux-x64 with other files: machines on 2.0.0 would "
         "keep those, \"up to date\"; publish 2.0.1 instead"}}},
      {"the same version with the same files, in another format",
       {{"SRC --platform linux-x64 --version 2.0.0", 0, ""},
        {"SRC --platform linux-x64 --version 2.0.0 --format zip", 0, "published 2.0.0"}}},
      {"a lower version",
       {{"SRC --platform linux-x64 --version 2.1.0", 0, ""},
        {"CHANGED --platform linux-x64 --version 2.0.5", 1,
         "2.0.5 is lower than 2.1.0, published now: installers never go down to it; publish "
         "2.1.1 instead"}}},
      {"the same numbers, another suffix",
       {{"SRC --platform linux-x64 --version 2.0.0-rc1", 0, ""},
        {"CHANGED --platform linux-x64 --version 2.0.0", 1,
         "2.0.0 reads as the same version as 2.0.0-rc1, published now: machines on 2.0.0-rc1 "
         "would stay \"up to date\"; publish 2.0.1 instead"}}},
      {"a fourth number", {{"SRC --platform linux-x64 --version 2.0.0.1", 1, "MAJOR.MINOR.PATCH"}}},
      {"build metadata", {{"SRC --platform linux-x64 --version 2.0.0+b7", 1, "MAJOR.MINOR.PATCH"}}},
      {"no numbers", {{"SRC --platform linux-x64 --version beta", 1, "MAJOR.MINOR.PATCH"}}},
      {"another platform left on the version before",
       {{"SRC --platform linux-x64 --version 1.0.0", 0, ""},
        {"SRC --platform macos-arm --version 1.0.0", 0, ""},
        {"CHANGED --platform linux-x64 --version 1.0.1", 1,
         "the manifest's other platforms name other versions: macos-arm (1.0.0); a manifest's "
         "platforms all belong to its one version"}}},
      {"another platform dropped on purpose",
       {{"SRC --platform linux-x64 --version 1.0.0", 0, ""},
        {"SRC --platform macos-arm --version 1.0.0", 0, ""},
        {"CHANGED --platform linux-x64 --version 1.0.1 " + drop, 0,
         "left out of the manifest: macos-arm (1.0.0)"}}},
      {"a platform joining the version",
       {{"SRC --platform linux-x64 --version 2.0.0", 0, ""},
        {"CHANGED --platform macos-arm --version 2.0.0", 0, "published 2.0.0 for macos-arm"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    sample_tree(dir / "src");
    sample_tree(dir / "changed");
    write_file(dir / "changed/share/notes.txt", "other notes");
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.args);
      std::string args = step.args;
      // "SRC --platform ..." becomes "<scratch>/src --platform ...". Only the start of the string
      // is looked at, so the rest of the arguments stays as written.
      for (auto [word, folder] : {std::pair{"SRC", "src"}, {"CHANGED", "changed"}})
        if (args.starts_with(word)) args = (dir / folder).string() + args.substr(std::strlen(word));
      // Taken anew for every step, since an earlier step may have published successfully and
      // changed the folder.
      const std::string before = files_of(dir / "out");
      auto ran =
          release(dir.path(), args + " --base-url http://h/ --out " + (dir / "out").string());
      EXPECT_EQ(ran.status, step.status) << ran.err;
      // A refusal explains itself on stderr and a success on stdout; looking in the right stream
      // also checks that the message went there.
      EXPECT_NE((step.status == 0 ? ran.out : ran.err).find(step.says), std::string::npos)
          << ran.out << ran.err;
      if (step.status != 0) {
        EXPECT_EQ(files_of(dir / "out"), before) << "nothing written";
      }
    }
    // The conversion to std::string makes this compare the text; two `const char*` would be
    // compared by address.
    if (c.name == std::string("another platform dropped on purpose")) {
      const auto manifest = nlohmann::json::parse(slurp(dir / "out/studio/manifest.json"));
      // The message alone would not prove it: the platform must really be gone from the manifest
      // that was written.
      EXPECT_FALSE(manifest["platforms"].contains("macos-arm"));
    }
  }
}

// A manifest left with the signature of the one before it, or signed earlier than it, is one
// that installers checking signatures refuse.
TEST(velmar_release, a_signed_folder_stays_signed_unless_asked_and_never_goes_back_in_time) {
  ScratchDir dir;
  sample_tree(dir / "src");
  const Key a = make_key(dir.path(), "a"), b = make_key(dir.path(), "b");
  const fs::path sig = dir / "out/studio/manifest.json.minisig";
  // Publishes the same tree every time, so only version, options and signing time differ between
  // calls. The default time, 1700000100, is the reference for the refusal below.
  auto publish = [&](const std::string& version, const std::string& more,
                     const std::string& epoch = "1700000100") {
    return release(dir.path(),
                   (dir / "src").string() + " --platform linux-x64 --version " + version +
                       " --base-url http://h/ --out " + (dir / "out").string() + more,
                   "SOURCE_DATE_EPOCH=" + epoch);
  };
  auto ran = publish("1.0.0", " --sign-key " + a.secret.string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find(", signed with key " + a.id + "\n"), std::string::npos) << ran.out;

  // One snapshot serves both refusals that follow, since neither may write anything.
  std::string before = files_of(dir / "out");
  // Leaving out the key must not turn a signed folder into an unsigned one by accident; the caller
  // has to choose.
  ran = publish("1.0.1", "");
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("is signed (key " + a.id +
                         "): give --sign-key to sign this release too, or --unsigned"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(files_of(dir / "out"), before);

  // One second before the published manifest's 1700000100, and with the right key, so that the
  // time is the only reason left to refuse.
  ran = publish("1.0.1", " --sign-key " + a.secret.string(), "1700000099");
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("the signing time 1700000099 is earlier than that of the manifest "
                         "published now (1700000100)"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(files_of(dir / "out"), before);

  // This uses the same signing time as the published manifest and is accepted, so only an earlier
  // time is refused. Changing the key is allowed too, but the message names the old one so that
  // the change is noticed.
  ran = publish("1.0.1", " --sign-key " + b.secret.string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("signed with key " + b.id +
                         "\nvelmar-release: the manifest before was "
                         "signed with key " +
                         a.id + "\n"),
            std::string::npos)
      << ran.out;

  // The old signature belongs to the previous manifest, so it has to be removed together with it.
  ran = publish("1.0.2", " --unsigned");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find(", unsigned\nvelmar-release: removed the signature of the manifest "
                         "before\n"),
            std::string::npos)
      << ran.out;
  // Looks at the entry itself without following it, so even a dangling link left under that name
  // would fail the test.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sig)));
}

// The manifest already in the folder is read as installers read it, with their bounds, before
// anything is written.
TEST(velmar_release, reads_the_manifest_there_as_installers_do_before_writing_anything) {
  // A well-formed platform entry. The oversized manifest below uses it so that its size is the
  // only thing wrong with it.
  const std::string entry =
      R"({"url":"http://h/a.tar.zst","sha256":")" + std::string(64, 'a') + R"(","size":1})";
  struct Case {
    const char* name;
    // Receives the path where the manifest belongs and creates whatever the case needs there.
    std::function<void(const fs::path&)> make;
    // Part of the reason expected after the common prefix. Empty means that the prefix alone is
    // enough for the case.
    const char* says;
  };
  // The nested case must end in an ordinary error and not exhaust the stack. The oversized one
  // carries 2 << 20 = 2,097,152 bytes of padding. The link points to a file that does not exist,
  // and the refusal must still be the one about the manifest.
  const Case cases[] = {
      {"nested 400,000 deep",
       [](const fs::path& m) {
         write_file(m, std::string(400000, '[') + std::string(400000, ']'));
       },
       "nesting deeper"},
      {"a member twice",
       [](const fs::path& m) {
         write_file(m, R"({"version":"1.0.0","version":"0.1.0","platforms":{}})");
       },
       "version"},
      {"a size that is a string",
       [&](const fs::path& m) {
         write_file(m, R"({"version":"1.0.0","platforms":{"linux-x64":{"url":"u","sha256":"s",)"
                       R"("size":"1"}}})");
       },
       "size"},
      {"not JSON", [](const fs::path& m) { write_file(m, "<html>"); }, "parse"},
      {"larger than installers read",
       [&](const fs::path& m) {
         write_file(m, R"({"version":"1.0.0","pad":")" + std::string(2 << 20, 'x') +
                           R"(","platforms":{"linux-x64":)" + entry + "}}");
       },
       ""},
      {"a link", [](const fs::path& m) { fs::create_symlink("elsewhere.json", m); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    sample_tree(dir / "src");
    // The tool has not run yet, so the folder for the prepared manifest has to be made here.
    fs::create_directories(dir / "out/studio");
    c.make(dir / "out/studio/manifest.json");
    // The snapshot includes the bad manifest itself, so the comparison below also shows that it
    // was not replaced or repaired.
    const std::string before = files_of(dir / "out");
    // 2.0.0 is higher than the versions named in the prepared manifests, so the rule against lower
    // versions cannot be what stops the run.
    auto ran = release(dir.path(), (dir / "src").string() +
                                       " --platform linux-x64 --version 2.0.0 --base-url "
                                       "http://h/ --out " +
                                       (dir / "out").string());
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("manifest.json: not a manifest installers read: "), std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    EXPECT_EQ(files_of(dir / "out"), before) << "nothing written";
  }
}

// Every option the tool reads is in its help.
TEST(velmar_release, help_names_every_option_it_reads) {
  ScratchDir dir;
  auto ran = release(dir.path(), "--help");
  ASSERT_EQ(ran.status, 0);
  // The list of options is taken from the tool's source text, so a new option is checked without
  // changing this test, provided that it is compared in the same `a == "--..."` form.
  const std::string source = slurp(std::string(VELMAR_SOURCE_DIR) + "/src/release/release.cpp");
  std::size_t options = 0;
  for (auto at = source.find("a == \"--"); at != std::string::npos;
       at = source.find("a == \"--", at + 1)) {
    // In `a == "--out"` the quote is at offset 5 and the first dash at offset 6, so the text from
    // there to the closing quote is `--out`.
    const auto start = at + 6, end = source.find('"', start);
    const std::string option = source.substr(start, end - start);
    ++options;
    // The space after the name keeps a longer option from standing in for a shorter one that
    // begins the same way.
    EXPECT_NE(ran.out.find(option + " "), std::string::npos) << option;
  }
  // Guards against the search pattern no longer fitting the source: the loop would then find
  // nothing and the test would pass without checking anything.
  EXPECT_GE(options, 8u);
}

TEST(velmar_release, refuses_what_the_installer_would_refuse_naming_the_file) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;
  };
  // The links are relative to `share`. For "../../outside", the first ".." reaches the top of the
  // tree and the second leaves it. The other link goes up only after passing through a name, and
  // is refused with a message of its own. NOTES.txt differs from the sample's notes.txt in letter
  // case alone.
  const Case cases[] = {
      {"link out of the tree",
       [](const fs::path& s) { fs::create_symlink("../../outside", s / "share/escape"); },
       "share/escape: link leaves the tree"},
      {"link climbing through a name",
       [](const fs::path& s) { fs::create_symlink("notes.txt/../../..", s / "share/climb"); },
       "share/climb: link target with \"..\" after a name"},
      {"FIFO", [](const fs::path& s) { ::mkfifo((s / "share/pipe").c_str(), 0644); },
       "share/pipe: not a regular file, folder or link"},
      {"names that collide", [](const fs::path& s) { write_file(s / "share/NOTES.txt", "x"); },
       "collides with"},
      {"a C1 control character",
       [](const fs::path& s) {
         write_file(s / "share/a\xc2\x9b"
                        "b",
                    "x");
       },
       "share/a\\u009bb: control character in the name"},
      {"a terminal's title sequence (shown escaped)",
       [](const fs::path& s) { write_file(s / "share/a\x1b]0;owned\x07", "x"); },
       "share/a\\x1b]0;owned\\x07: control character in the name"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    sample_tree(dir / "src");
    c.make(dir / "src");
    auto ran = release(dir.path(),
                       (dir / "src").string() +
                           " --version 1.0.0 --platform linux-x64 --base-url http://h/ --out " +
                           (dir / "out").string());
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_NE(ran.err.find(c.error), std::string::npos) << c.name << ": " << ran.err;
    // The name is quoted in the message, so its escape byte has to be printed as text; sent raw,
    // it would act on the terminal that shows the error.
    EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << c.name << ": a raw control byte";
    // The output folder must not even be created, which means that the tree is checked before any
    // output is started.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.name << ": nothing written";
  }
}

// Names the installer keeps at the top of the installation for itself or the user: a release
// holding one would replace the user's key or settings, or the installer's own records.
TEST(velmar_release, refuses_names_the_installer_keeps_for_itself_or_the_user) {
  const char* const files[] = {".env",         "velmar.yml",
                               ".installed",   ".manifest-timestamp",
                               ".rolled-back", "velmar.yml.bak.1700000000"};
  const char* const folders[] = {"logs", "uv", "pids"};
  // The flag says whether the name is made as a folder or as a file. The folders are left empty,
  // so the name alone must be enough for a refusal.
  std::vector<std::pair<std::string, bool>> names;
  for (const char* f : files) names.emplace_back(f, false);
  for (const char* f : folders) names.emplace_back(f, true);
  for (const auto& [name, folder] : names) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    sample_tree(dir / "src");
    if (folder)
      fs::create_directories(dir / "src" / name);
    else
      write_file(dir / "src" / name, "from the release");
    auto ran = release(dir.path(), (dir / "src").string() +
                                       " --version 1.0.0 --platform linux-x64 --base-url "
                                       "http://h/ --out " +
                                       (dir / "out").string());
    EXPECT_EQ(ran.status, 1);
    // The space after the name matters: without it, "velmar.yml" would also be found in a message
    // about "velmar.yml.bak.1700000000".
    EXPECT_NE(ran.err.find("names the installer keeps for itself or the user: " + name + " "),
              std::string::npos)
        << ran.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // The same names deeper in the tree are the release's own.
  ScratchDir dir;
  sample_tree(dir / "src");
  write_file(dir / "src/share/.env", "an example");
  fs::create_directories(dir / "src/share/logs");
  // Both names are among those refused above, so success here shows that the rule applies to the
  // top of the tree and not to the names as such.
  EXPECT_EQ(release(dir.path(), (dir / "src").string() +
                                    " --version 1.0.0 --platform linux-x64 --base-url http://h/ "
                                    "--out " +
                                    (dir / "out").string())
                .status,
            0);
}

}  // namespace
}  // namespace velmar
