/*
 * Checks the comparison of a file's SHA-256 digest with an expected hex text, which yields true,
 * false or an error message. Most tests write small files to a scratch folder and call
 * verify_sha256 directly; paths that could block run under a time limit. The last test goes
 * through the installer's command interface, where it verifies an archive in the download folder
 * and then deletes it.
 */
#include "commands/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "invoke.hpp"
#include "loopback.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "test_env.hpp"

namespace velmar::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// FIPS 180-2 test vectors.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of zero bytes.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Digest of one million letters a.
constexpr const char* kMillionA =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The temporary stream closes at the end of its statement, so the bytes are written out before the
// path is returned.
fs::path put(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

TEST(verify, compares_the_digest_ignoring_case_but_nothing_else) {
  ScratchDir dir;
  const std::string abc = put(dir, "abc", "abc").string();
  const std::string digest = kAbc;
  // Upper, lower and mixed case match. A line feed, a leading blank, 63 digits or 65 digits do
  // not: nothing is trimmed, and a prefix is not enough.
  const std::pair<std::string, bool> cases[] = {
      {digest, true},
      {upper(digest), true},
      {upper(digest.substr(0, 32)) + digest.substr(32), true},
      {digest + "\n", false},
      {" " + digest, false},
      {digest.substr(0, 63), false},
      {digest + "0", false},
      {kEmpty, false},
      {"", false},
  };
  for (const auto& [expected, result] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(verify_sha256(abc, expected), result);
  }
}

TEST(verify, hashes_empty_and_multi_buffer_files) {
  ScratchDir dir;
  const std::string empty = put(dir, "empty", "").string();
  EXPECT_EQ(verify_sha256(empty, kEmpty), true);
  EXPECT_EQ(verify_sha256(empty, ""), false);
  // A million bytes: fifteen full 64 KiB reads and a short last one.
  const std::string big = put(dir, "big", std::string(1000000, 'a')).string();
  // Fifteen reads cover 983040 bytes and the last one brings 16960, so a digest that used a full
  // buffer for the short read would differ.
  EXPECT_EQ(verify_sha256(big, kMillionA), true);
}

TEST(verify, reports_open_and_read_failures) {
  ScratchDir dir;
  // The expected text is built from ENOENT, so the test does not depend on how the system words
  // it.
  EXPECT_EQ(verify_sha256((dir / "missing").string(), kEmpty),
            fail("Failed to open file for verify: " + fsx::error_text(ENOENT)));
  // A directory opens fine; its first read fails.
  EXPECT_EQ(verify_sha256(dir.path().string(), kEmpty),
            fail("Read error during verify: " + fsx::error_text(EISDIR)));
}

// Folds the three outcomes into one string, so a single comparison tells a match, a mismatch and
// an error apart.
std::string verify_within_limit(const std::string& path) {
  return testing::within_limit([&]() -> std::string {
    auto r = verify_sha256(path, kEmpty);
    return r ? (*r ? "true" : "false") : r.error();
  });
}

// A FIFO or a device must never hold the window: only a regular file is read.
TEST(verify, special_files_are_read_errors_not_hangs) {
  ScratchDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends; the
  // links to them show that the target's type decides.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  // /dev/null would read as zero bytes and match kEmpty, so the error expected here shows that the
  // type is checked, not just the content.
  for (const fs::path& path : {dir / "fifo", fs::path("/dev/zero"), dir / "zero-link",
                               dir / "fifo-link", fs::path("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verify_within_limit(path.string()), "Read error during verify: not a regular file");
  }
  // A link to a regular file is read as that file.
  fs::create_symlink(put(dir, "empty", ""), dir / "empty-link");
  EXPECT_EQ(verify_within_limit((dir / "empty-link").string()), "true");
}

TEST(verify, verify_and_delete_partial_through_invoke) {
  testing::Sandbox sandbox;
  const fs::path tmp = sandbox.tmp();
  const auto invoke = [&](const std::string& command, const Json& args) {
    return testing::invoke_installer(command, args, sandbox.vars());
  };
  // Downloads live in the user's private folder inside the temp dir.
  const fs::path downloads = tmp / ("velmar-installer-" + std::to_string(::geteuid()));
  fs::create_directory(downloads);
  fs::permissions(downloads, fs::perms::owner_all);
  // The name carries the platform and the first twelve digits of the digest of "abc". The
  // delete_partial call below passes the platform alone, yet must find this file.
  const fs::path archive = downloads / "velmar-studio-macos-arm-ba7816bf8f01.tar.gz";
  std::ofstream(archive, std::ios::binary) << "abc";

  testing::Invoked r =
      invoke("verify_sha256", {{"path", archive.string()}, {"expectedHash", upper(kAbc)}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"reply\":1,\"ok\":true}\n");

  // A file that cannot be opened fails the command with status 1 and a message, unlike a digest
  // that does not match, which is an ordinary false.
  r = invoke("verify_sha256", {{"path", (tmp / "missing").string()}, {"expectedHash", kAbc}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Json::parse(r.out)["err"],
            "Failed to open file for verify: " + fsx::error_text(ENOENT));

  r = invoke("delete_partial", {{"platform", "macos-arm"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"reply\":1,\"ok\":null}\n");
  EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
}  // namespace velmar::commands
