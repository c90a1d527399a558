#pragma once
// The release tool (`velmar-release`): turns folders holding a release's files into what a
// static web server publishes: the full archive(s), the file index and pack for updates that
// fetch only what changed, and the manifest naming them, signed when a key is given.
// The same input gives the same bytes. It publishes nothing an installer would refuse or
// misread, and checks every input before it writes anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace velmar::release {

// One platform's release: its identifier and the folder holding its files.
struct Source {
  std::string platform;
  std::string dir;
};

struct Options {
  std::vector<Source> sources;  // one per platform, in the order given
  std::string version;
  std::string base_url;  // ends with '/'
  std::string out;
  std::optional<std::string> sign_key;
  // Publishing unsigned into a folder whose manifest is signed, on purpose: the signature of
  // the earlier manifest is removed.
  bool unsigned_on_purpose = false;
  // The manifest's entries of platforms not published in this run that name another version
  // are left out, rather than refusing the release.
  bool drop_other_platforms = false;
  std::vector<std::string> formats;  // "tar.zst", "tar.gz", "zip"; the first is the manifest's
  // Every time written (archive entries, the signature's timestamp): SOURCE_DATE_EPOCH when
  // set, otherwise the files' own times and now.
  std::optional<std::int64_t> epoch;
  int level = 3;  // zstd level of the pack's frames and of tar.zst
};

// Reads the command line (program name first). Fails with the usage text's first line fitting
// the fault.
Result<Options> parse_args(const std::vector<std::string>& args, std::optional<std::int64_t> epoch);

// What a release did, for the tool to say.
struct Outcome {
  std::string signed_with;                 // the key id as minisign prints it; empty: unsigned
  std::optional<std::string> earlier_key;  // the earlier manifest's, when another key made it
  bool removed_signature = false;          // the earlier manifest's signature, with --unsigned
  std::vector<std::string> dropped;        // "platform (version)" left out of the manifest
};

// Writes the release into `out`:
//   studio/VERSION/velmar-studio-PLATFORM-VERSION.{tar.zst,tar.gz,zip,index,pack}
//   studio/manifest.json (+ .minisig)
// The manifest keeps the other platforms' entries of the same version; files of other
// versions stay. Refuses, before anything is written: a tree an installer would refuse or
// that holds names the installer keeps for itself or the user; a manifest already there that
// installers would not read; a version that installers could not tell from the current one,
// that is lower, or that is already published with other content; other platforms left on
// another version; a signed folder without a key (or --unsigned); a signing time earlier
// than the current signature's.
Result<Outcome> make_release(const Options& options);

// The command line tool: 0 when the release was made, 1 on a failure, 2 on a usage error.
int run(const std::vector<std::string>& args);

}  // namespace velmar::release
