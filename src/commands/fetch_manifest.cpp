#include "commands/fetch_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "support/format.hpp"
#include "support/fs.hpp"

namespace velmar::commands {

void to_json(Json& j, const PlatformEntry& e) {
  j = Json{{"url", e.url}, {"sha256", e.sha256}, {"size", e.size}};
  if (e.delta) {
    j["index"] = Json{{"url", e.delta->index_url},
                      {"sha256", e.delta->index_sha256},
                      {"size", e.delta->index_size}};
    j["pack"] = Json{{"url", e.delta->pack_url}, {"size", e.delta->pack_size}};
  }
}

void to_json(Json& j, const Manifest& m) {
  // Appended as they come: the names are already distinct, and inserting by name would
  // search the ordered object each time, quadratic in the number of platforms.
  Json platforms = Json::object();
  auto& members = platforms.get_ref<Json::object_t&>();
  members.reserve(m.platforms.size());
  for (const auto& [name, entry] : m.platforms) members.emplace_back(name, entry);
  j = Json{{"version", m.version}, {"platforms", std::move(platforms)}};
}

namespace {

using json::Doc;

const Doc* member(const Doc& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> string_member(const Doc& object, const char* name) {
  const Doc* v = member(object, name);
  if (v == nullptr) return fail(std::string("missing field `") + name + "`");
  if (!v->is_string())
    return fail(std::string("invalid type for `") + name + "`: expected a string");
  return v->get<std::string>();
}

// The entry's index and pack, only when both are there in the expected shape.
std::optional<DeltaFiles> delta_files(const Doc& entry) {
  const Doc* index = member(entry, "index");
  const Doc* pack = member(entry, "pack");
  if (index == nullptr || pack == nullptr || !index->is_object() || !pack->is_object())
    return std::nullopt;
  auto index_url = string_member(*index, "url");
  auto index_sha = string_member(*index, "sha256");
  auto pack_url = string_member(*pack, "url");
  const Doc* index_size = member(*index, "size");
  const Doc* pack_size = member(*pack, "size");
  if (!index_url || !index_sha || !pack_url || index_size == nullptr || pack_size == nullptr ||
      !index_size->is_number_unsigned() || !pack_size->is_number_unsigned())
    return std::nullopt;
  return DeltaFiles{*index_url, *index_sha, index_size->get<std::uint64_t>(), *pack_url,
                    pack_size->get<std::uint64_t>()};
}

Result<PlatformEntry> parse_entry(const Doc& j) {
  if (!j.is_object()) return fail("invalid type: expected a platform entry object");
  PlatformEntry e;
  auto url = string_member(j, "url");
  if (!url) return fail(url.error());
  auto sha = string_member(j, "sha256");
  if (!sha) return fail(sha.error());
  const Doc* size = member(j, "size");
  if (size == nullptr) return fail("missing field `size`");
  // Negative and fractional numbers, and integers beyond 64 bits (read as floating
  // point), are not sizes.
  if (!size->is_number_unsigned())
    return fail("invalid type for `size`: expected an unsigned 64-bit integer");
  return PlatformEntry{std::move(*url), std::move(*sha), size->get<std::uint64_t>(),
                       delta_files(j)};
}

// The objects whose members are read: the document, `platforms` and each entry. A member
// repeated anywhere else is as ignored as the member holding it.
bool read_here(std::span<const std::string> path) {
  return path.empty() || (path[0] == "platforms" && path.size() <= 2);
}

// One GET whose body is kept up to `max_body` bytes.
struct Fetched {
  http::Ending end;
  long status = 0;
  bool too_large = false;
  std::string body;

  bool ok_status() const { return status >= 200 && status <= 299; }
  std::string reason() const {
    return end.outcome == http::Outcome::cancelled ? std::string("request cancelled") : end.error;
  }
};

Fetched fetch(http::Client& client, const std::string& url, std::stop_token stop,
              std::size_t max_body) {
  Fetched f;
  f.end = client.get(
      {.url = url, .stop = stop},
      [&](const http::Head& head) {
        f.status = head.status;
        if (!f.ok_status()) return http::Next::stop;
        f.too_large = head.content_length && *head.content_length > max_body;
        return f.too_large ? http::Next::stop : http::Next::more;
      },
      [&](std::string_view chunk) {
        f.too_large = chunk.size() > max_body - f.body.size();
        if (f.too_large) return http::Next::stop;
        f.body.append(chunk);
        return http::Next::more;
      });
  return f;
}

// The last segment of the URL's path: the name a signer's file had.
std::string_view file_name_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find('/');
    url.remove_prefix(path == std::string_view::npos ? url.size() : path);
  }
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

std::string when(std::uint64_t secs) {
  return format::utc_timestamp(static_cast<std::int64_t>(
      std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(INT64_MAX))));
}

// The latest floor this machine may keep: its clock plus kFloorAhead.
std::uint64_t floor_limit(const ManifestOptions& o) {
  const std::int64_t now =
      o.now_secs.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + kFloorAhead;
}

// The newest signing time accepted here; none when nothing was recorded, it is unreadable, or
// it lies past `limit`: no floor written since the bound can, so it was kept before it (or
// the clock was set back since) and would lock out every release until that date.
std::optional<std::uint64_t> newest_accepted(const paths::Env& env, std::uint64_t limit) {
  auto path = paths::product_file(kManifestTimestampFile, env);
  if (!path) return std::nullopt;
  auto text = fsx::read_regular_file(*path, 64);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  auto floor = http::parse_decimal(digits);
  if (floor && *floor > limit) return std::nullopt;
  return floor;
}

// Best effort: a record that cannot be written leaves the check as it was, and never fails
// a fetch that was otherwise sound.
void record_accepted(std::uint64_t timestamp, const paths::Env& env) {
  auto path = paths::product_file(kManifestTimestampFile, env);
  if (!path) return;
  // Only beside an installation (or the key the user just saved): a check of a home where
  // nothing is installed leaves it as it was.
  std::error_code ec;
  if (!std::filesystem::is_directory(path->parent_path(), ec)) return;
  (void)fsx::replace_file(*path, std::to_string(timestamp) + "\n", 0644);
}

// What the trusted comment vouches for: this manifest, signed no earlier than the newest one
// accepted on this machine.
Result<void> check_signed_for(const minisign::Signature& sig, const std::string& url,
                              const ManifestOptions& o) {
  const std::string invalid = "Manifest signature invalid: ";
  auto signed_for = read_trusted_comment(sig.trusted_comment);
  if (!signed_for) return fail(invalid + "the trusted comment names no timestamp and file");
  const std::string_view name = file_name_of(url);
  if (signed_for->file != name)
    return fail(invalid + "signed for the file " + signed_for->file + ", not " + std::string(name));
  const std::uint64_t limit = floor_limit(o);
  const auto newest = newest_accepted(o.env, limit);
  if (newest && signed_for->timestamp < *newest)
    return fail("Manifest is older than one already accepted: signed " +
                when(signed_for->timestamp) + ", the newest accepted was signed " + when(*newest));
  const std::uint64_t floor = std::min(signed_for->timestamp, limit);
  if (!newest || floor > *newest) record_accepted(floor, o.env);
  return {};
}

// Fetches the detached signature of `manifest` and checks it against the trusted keys.
Result<void> check_signature(http::Client& client, const std::string& url,
                             std::string_view manifest, const ManifestOptions& o) {
  std::vector<minisign::PublicKey> keys;
  for (std::size_t i = 0; i < o.trusted_keys.size(); ++i) {
    auto key = minisign::parse_public_key(o.trusted_keys[i]);
    if (!key)
      return fail("Manifest signature invalid: trusted key " + std::to_string(i + 1) +
                  " unreadable: " + key.error());
    keys.push_back(*key);
  }

  Fetched f = fetch(client, url + ".minisig", o.stop, o.limits.max_signature);
  if (!f.end.head_received) return fail("Manifest signature missing: " + f.reason());
  if (!f.ok_status()) return fail("Manifest signature missing: " + http::status_text(f.status));
  if (f.too_large)
    return fail("Manifest signature invalid: signature file larger than " +
                std::to_string(o.limits.max_signature) + " bytes");
  if (f.end.outcome != http::Outcome::completed)
    return fail("Manifest signature missing: " + f.reason());

  auto sig = minisign::parse_signature(f.body);
  if (!sig) return fail("Manifest signature invalid: " + sig.error());
  std::optional<std::string> mismatch;
  for (const auto& key : keys) {
    if (key.id != sig->key_id) continue;
    auto verified = minisign::verify(*sig, key, manifest);
    if (verified) return check_signed_for(*sig, url, o);
    if (!mismatch) mismatch = verified.error();
  }
  if (mismatch) return fail("Manifest signature invalid: " + *mismatch);
  return fail("Manifest signed by an unknown key: " + minisign::key_id_text(sig->key_id));
}

}  // namespace

std::optional<SignedFor> read_trusted_comment(std::string_view comment) {
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> file;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("timestamp:") && !timestamp)
      timestamp = http::parse_decimal(field.substr(10));
    else if (field.starts_with("file:") && !file)
      file = std::string(field.substr(5));
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!timestamp || !file || file->empty()) return std::nullopt;
  return SignedFor{*timestamp, std::move(*file)};
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text, read_here);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected a manifest object");
  Manifest m;
  auto version = string_member(*parsed, "version");
  if (!version) return fail(version.error());
  m.version = std::move(*version);
  const Doc* platforms = member(*parsed, "platforms");
  if (platforms == nullptr) return fail("missing field `platforms`");
  if (!platforms->is_object()) return fail("invalid type for `platforms`: expected an object");
  for (const auto& [name, value] : platforms->items()) {
    auto entry = parse_entry(value);
    if (!entry) return fail("platform `" + name + "`: " + entry.error());
    m.platforms.emplace(name, std::move(*entry));
  }
  return m;
}

Result<Manifest> fetch_manifest(const std::string& url, const ManifestOptions& o) {
  auto client =
      http::Client::build({.roots_pem = o.roots_pem, .env = o.env, .total_limit = o.limits.total});
  if (!client) return fail("Failed to build HTTP client: " + client.error());

  Fetched f = fetch(*client, url, o.stop, o.limits.max_body);
  if (!f.end.head_received) return fail("Manifest fetch failed: " + f.reason());
  if (!f.ok_status()) return fail("Manifest HTTP error: " + http::status_text(f.status));
  if (f.too_large)
    return fail("Manifest JSON parse error: body larger than " + std::to_string(o.limits.max_body) +
                " bytes");
  if (f.end.outcome != http::Outcome::completed)
    return fail("Manifest JSON parse error: " + f.reason());
  // The exact bytes received are checked, before any of them is read as JSON.
  if (!o.trusted_keys.empty()) {
    if (auto signed_ok = check_signature(*client, url, f.body, o); !signed_ok)
      return fail(signed_ok.error());
  }
  auto manifest = parse_manifest(f.body);
  if (!manifest) return fail("Manifest JSON parse error: " + manifest.error());
  return manifest;
}

}  // namespace velmar::commands
