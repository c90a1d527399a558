// velmar-release, run as release engineers run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

struct Ran {
  int status;
  std::string err;
};

Ran release(const fs::path& scratch, const std::string& args, const std::string& env = "") {
  const fs::path err = scratch / "stderr.txt";
  const std::string cmd =
      env + " " + VELMAR_RELEASE_BIN + " " + args + " >/dev/null 2>" + err.string();
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(err)};
}

void sample_tree(const fs::path& src) {
  write_file(src / "velmar-launcher", std::string(5000, 'L'), 0755);
  write_file(src / "bin/uv", "#!/bin/sh\n", 0755);
  write_file(src / "share/notes.txt", "notes");
  fs::create_symlink("notes.txt", src / "share/notes-link");
}

std::string files_of(const fs::path& dir) {
  std::string all;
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
  for (const char* ext : {"tar.zst", "tar.gz", "zip", "index", "pack"})
    EXPECT_TRUE(
        fs::exists(dir / "a/studio/1.0.0" / ("velmar-studio-linux-x64-1.0.0." + std::string(ext))))
        << ext;
}

TEST(velmar_release,
     publishing_keeps_other_platforms_and_versions_and_signs_what_minisign_accepts) {
  ScratchDir dir;
  sample_tree(dir / "src");
  ASSERT_EQ(std::system(("minisign -G -W -p " + (dir / "k.pub").string() + " -s " +
                         (dir / "k.key").string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string out = " --base-url http://h/r --out " + (dir / "out").string();
  ASSERT_EQ(
      release(dir.path(), (dir / "src").string() + " --version 1.0.0 --platform darwin-arm64" + out)
          .status,
      0);
  ASSERT_EQ(
      release(dir.path(), (dir / "src").string() + " --version 1.0.0 --platform linux-x64" + out)
          .status,
      0);
  write_file(dir / "src/share/notes.txt", "notes of 2.0.0");
  auto ran = release(dir.path(),
                     (dir / "src").string() + " --version 2.0.0 --platform linux-x64" + out +
                         " --sign-key " + (dir / "k.key").string(),
                     "SOURCE_DATE_EPOCH=1700000123");
  ASSERT_EQ(ran.status, 0) << ran.err;

  const auto manifest = nlohmann::json::parse(slurp(dir / "out/studio/manifest.json"));
  EXPECT_EQ(manifest["version"], "2.0.0");
  EXPECT_EQ(manifest["platforms"]["darwin-arm64"]["url"],
            "http://h/r/studio/1.0.0/velmar-studio-darwin-arm64-1.0.0.tar.zst");
  const auto& linux_entry = manifest["platforms"]["linux-x64"];
  EXPECT_EQ(linux_entry["url"], "http://h/r/studio/2.0.0/velmar-studio-linux-x64-2.0.0.tar.zst");
  EXPECT_EQ(linux_entry["index"]["url"],
            "http://h/r/studio/2.0.0/velmar-studio-linux-x64-2.0.0.index");
  EXPECT_EQ(linux_entry["pack"]["size"],
            fs::file_size(dir / "out/studio/2.0.0/velmar-studio-linux-x64-2.0.0.pack"));
  EXPECT_TRUE(fs::exists(dir / "out/studio/1.0.0/velmar-studio-linux-x64-1.0.0.pack"));

  EXPECT_EQ(std::system(("minisign -V -q -p " + (dir / "k.pub").string() + " -m " +
                         (dir / "out/studio/manifest.json").string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string sig = slurp(dir / "out/studio/manifest.json.minisig");
  EXPECT_NE(sig.find("\ntrusted comment: timestamp:1700000123\tfile:manifest.json\n"),
            std::string::npos)
      << sig;
}

TEST(velmar_release, refuses_what_the_installer_would_refuse_naming_the_file) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;
  };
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
    EXPECT_FALSE(fs::exists(dir / "out/studio/manifest.json")) << c.name;
  }
}

}  // namespace
}  // namespace velmar
