#pragma once
// The release tool (`velmar-release`): turns a folder holding a release's files into what a
// static web server publishes: the full archive(s), the file index and pack for updates that
// fetch only what changed, and the manifest naming them, signed when a key is given.
// The same input gives the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace velmar::release {

struct Options {
  std::string source;
  std::string version;
  std::string platform;
  std::string base_url;  // ends with '/'
  std::string out;
  std::optional<std::string> sign_key;
  std::vector<std::string> formats;  // "tar.zst", "tar.gz", "zip"; the first is the manifest's
  // Every time written (archive entries, the signature's timestamp): SOURCE_DATE_EPOCH when
  // set, otherwise the files' own times and now.
  std::optional<std::int64_t> epoch;
  int level = 3;  // zstd level of the pack's frames and of tar.zst
};

// Reads the command line (program name first). Fails with the usage text's first line fitting
// the fault.
Result<Options> parse_args(const std::vector<std::string>& args, std::optional<std::int64_t> epoch);

// Writes the release into `out`:
//   studio/VERSION/velmar-studio-PLATFORM-VERSION.{tar.zst,tar.gz,zip,index,pack}
//   studio/manifest.json (+ .minisig)
// The manifest keeps the other platforms' entries; files of other versions stay.
Result<void> make_release(const Options& options);

// The command line tool: 0 when the release was made, 1 on a failure, 2 on a usage error.
int run(const std::vector<std::string>& args);

}  // namespace velmar::release
