#pragma once
// Updates that fetch only what changed: from the release's file index, the files whose
// content the installation already holds (at any path) are copied and every other file is
// fetched from the release's pack, each frame decoded as it arrives and checked against its
// digest. The new tree is built whole beside the install directory and put in place by
// install_staged (extract.hpp), through the same swap, backup and carry-over of the user's
// files as an archive. Whenever anything is in doubt the answer is a fallback with its reason,
// and the caller takes the full archive: never a tree that is partly verified.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "commands/download.hpp"
#include "commands/fetch_manifest.hpp"
#include "support/file_index.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// What the signed manifest's platform entry says about the delta files, and the full
// archive's size, which the fetched bytes are set against.
struct DeltaSource : DeltaFiles {
  std::uint64_t archive_size = 0;
};

// The plan as far as it is known before anything is read: a file at its own path with the
// right size is planned as a copy, and fetched after all (the progress's total growing) when
// its content turns out different.
struct DeltaPlanned {
  std::uint64_t fetch_bytes = 0;  // to fetch from the pack
  std::uint64_t full_bytes = 0;   // the full archive
  std::uint64_t files_fetched = 0;
  std::uint64_t files_copied = 0;
  // The installation's files hashed in search of content the release holds elsewhere than at
  // their own path, and how long that took (for the log and the benchmark).
  std::uint64_t files_hashed = 0;
  std::uint64_t bytes_hashed = 0;
  std::uint64_t hash_ms = 0;
};
struct DeltaProgress {
  std::uint64_t downloaded = 0;  // bytes fetched so far, index included
  // The bytes the update fetches, index included: 0 while the index is read (what changed is
  // not known yet); grows when a file whose copy failed its check is fetched after all. A
  // range fetched again counts again in `downloaded`, which may then pass it.
  std::uint64_t total = 0;
  std::uint64_t full = 0;  // the full archive's size
  std::uint64_t bytes_per_sec = 0;
};
using DeltaEvent = std::variant<DeltaPlanned, DeltaProgress, DownloadRetrying>;
void to_json(Json& j, const DeltaEvent& event);

struct DeltaOutcome {
  std::optional<std::string> staged;  // the verified new tree, for install_staged
  std::string fallback;               // why the full archive is needed instead (staged empty)
  std::uint64_t fetched = 0;
  std::uint64_t full = 0;
};
void to_json(Json& j, const DeltaOutcome& outcome);

struct DeltaLimits {
  DownloadLimits download;  // retries, pauses, stall, attempt time, Retry-After, progress
  // The index is held whole while it is read: with the reader's own limits this keeps any
  // index to a few tens of MB (a real one is a few MB).
  std::uint64_t max_index_size = std::uint64_t{8} << 20;
  file_index::Limits index;
  // Frames closer than this are fetched with one range, the bytes between them thrown away.
  std::uint64_t gap = 64 * 1024;
  std::uint64_t max_range = std::uint64_t{32} << 20;
  unsigned ranges_in_flight = 4;
  unsigned hash_threads = 2;
  // A plan fetching more than this share of the full archive takes the full archive instead.
  double most_of_archive = 0.6;
  // Files of the installation hashed in search of content, at most.
  std::uint64_t max_installed_files = 2'000'000;
};

struct DeltaOptions {
  paths::Env env = paths::system_env();
  DeltaLimits limits;
  std::stop_token stop;
  std::string_view roots_pem = http::builtin_roots();
  // Called once the installation is hashed, before anything is copied from it: a seam for
  // the tests, since a user may change a file in between.
  std::function<void()> after_hashing;
};

// The folder beside the install directory where the new tree is built; when the install
// directory is the user's link to a folder elsewhere, beside that folder, on the file system
// the tree is renamed into.
std::string delta_staging_dir(const std::string& install_dir);

// Builds the new tree for `install_dir` (which must exist) in delta_staging_dir. A cut-off
// run leaves the verified files there and the next run takes them up again. Fails (rather
// than falling back) only when stopped or when the disk refuses the staging folder. A
// fallback's reason is also left in the call's notes, for the installer's log.
Result<DeltaOutcome> delta_update(const DeltaSource& source, const std::string& install_dir,
                                  const std::function<void(const DeltaEvent&)>& on_event,
                                  const DeltaOptions& options = {});

}  // namespace velmar::commands
