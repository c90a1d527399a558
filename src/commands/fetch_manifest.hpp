#pragma once
// The release manifest: the latest version and, per platform, where its archive lives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/minisign.hpp"
#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::commands {

// Where a release's file index and pack lie, for an update that fetches only what changed.
struct DeltaFiles {
  std::string index_url;
  std::string index_sha256;
  std::uint64_t index_size = 0;
  std::string pack_url;
  std::uint64_t pack_size = 0;
};

struct PlatformEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  // From the entry's "index" and "pack" members; none when either is absent or not of the
  // expected shape (the update then takes the full archive, as an installer without the
  // feature does).
  std::optional<DeltaFiles> delta;
};
void to_json(Json& j, const PlatformEntry& e);

struct Manifest {
  std::string version;
  std::map<std::string, PlatformEntry> platforms;
};
void to_json(Json& j, const Manifest& m);

struct ManifestLimits {
  std::chrono::milliseconds total{std::chrono::seconds(10)};  // whole exchange
  // A manifest is a few hundred bytes; a body beyond this is refused and not read further.
  std::size_t max_body = 1024 * 1024;
  // The detached signature: four short lines.
  std::size_t max_signature = minisign::kMaxSignatureFile;
};

struct ManifestOptions {
  std::stop_token stop;
  std::string_view roots_pem = http::builtin_roots();
  ManifestLimits limits;
  // minisign public keys (base64 lines). With any given, the manifest is accepted only with
  // a detached signature at its URL plus ".minisig" that one of them made.
  std::vector<std::string> trusted_keys = minisign::release_keys();
  // Whose product home keeps the newest signing time accepted on this machine.
  paths::Env env = paths::system_env();
  // The clock the signing time is set against, in seconds since the epoch; none: the system's.
  std::optional<std::int64_t> now_secs;
};

// Beside the installed marker: the signing time of the newest signed manifest this machine has
// accepted. A manifest signed earlier is refused, so that an old release cannot be served
// again in place of a newer one. The floor kept never passes this machine's clock by more
// than kFloorAhead: a manifest signed on a host whose clock ran years ahead is accepted, but
// does not lock out the releases signed after it at their true time.
inline constexpr const char* kManifestTimestampFile = ".manifest-timestamp";
inline constexpr std::uint64_t kFloorAhead = 24 * 60 * 60;

// What the signed trusted comment says, as `minisign -S` writes it by default
// ("timestamp:1700000000<TAB>file:manifest.json<TAB>hashed"). None when either is missing.
struct SignedFor {
  std::uint64_t timestamp = 0;
  std::string file;
};
std::optional<SignedFor> read_trusted_comment(std::string_view comment);

// Reads a manifest document: required members, exact types, no repeated member in the
// objects it reads; members it does not know are dropped unread.
Result<Manifest> parse_manifest(std::string_view text);

Result<Manifest> fetch_manifest(const std::string& url, const ManifestOptions& options = {});

}  // namespace velmar::commands
