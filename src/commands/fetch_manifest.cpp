#include "commands/fetch_manifest.hpp"

#include <optional>

namespace velmar::commands {

void to_json(Json& j, const PlatformEntry& e) {
  j = Json{{"url", e.url}, {"sha256", e.sha256}, {"size", e.size}};
}

void to_json(Json& j, const Manifest& m) {
  Json platforms = Json::object();
  for (const auto& [name, entry] : m.platforms) platforms[name] = entry;
  j = Json{{"version", m.version}, {"platforms", std::move(platforms)}};
}

namespace {

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> string_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (v == nullptr) return fail(std::string("missing field `") + name + "`");
  if (!v->is_string())
    return fail(std::string("invalid type for `") + name + "`: expected a string");
  return v->get<std::string>();
}

Result<PlatformEntry> parse_entry(const Json& j) {
  if (!j.is_object()) return fail("invalid type: expected a platform entry object");
  PlatformEntry e;
  auto url = string_member(j, "url");
  if (!url) return fail(url.error());
  auto sha = string_member(j, "sha256");
  if (!sha) return fail(sha.error());
  const Json* size = member(j, "size");
  if (size == nullptr) return fail("missing field `size`");
  // Negative and fractional numbers, and integers beyond 64 bits (read as floating
  // point), are not sizes.
  if (!size->is_number_unsigned())
    return fail("invalid type for `size`: expected an unsigned 64-bit integer");
  return PlatformEntry{std::move(*url), std::move(*sha), size->get<std::uint64_t>()};
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected a manifest object");
  Manifest m;
  auto version = string_member(*parsed, "version");
  if (!version) return fail(version.error());
  m.version = std::move(*version);
  const Json* platforms = member(*parsed, "platforms");
  if (platforms == nullptr) return fail("missing field `platforms`");
  if (!platforms->is_object()) return fail("invalid type for `platforms`: expected an object");
  for (const auto& [name, value] : platforms->items()) {
    auto entry = parse_entry(value);
    if (!entry) return fail("platform `" + name + "`: " + entry.error());
    m.platforms.emplace(name, std::move(*entry));
  }
  return m;
}

Result<Manifest> fetch_manifest(const std::string& url, std::stop_token stop,
                                std::string_view roots_pem, const ManifestLimits& limits) {
  auto client = http::Client::build({.roots_pem = roots_pem, .total_limit = limits.total});
  if (!client) return fail("Failed to build HTTP client: " + client.error());

  long status = 0;
  std::string body;
  bool too_large = false;
  auto end = client->get(
      {.url = url, .stop = stop},
      [&](const http::Head& head) {
        status = head.status;
        if (status < 200 || status > 299) return http::Next::stop;
        too_large = head.content_length && *head.content_length > limits.max_body;
        return too_large ? http::Next::stop : http::Next::more;
      },
      [&](std::string_view chunk) {
        too_large = chunk.size() > limits.max_body - body.size();
        if (too_large) return http::Next::stop;
        body.append(chunk);
        return http::Next::more;
      });

  auto reason = [&] {
    return end.outcome == http::Outcome::cancelled ? std::string("request cancelled") : end.error;
  };
  if (!end.head_received) return fail("Manifest fetch failed: " + reason());
  if (status < 200 || status > 299)
    return fail("Manifest HTTP error: " + http::status_text(status));
  if (too_large)
    return fail("Manifest JSON parse error: body larger than " + std::to_string(limits.max_body) +
                " bytes");
  if (end.outcome != http::Outcome::completed)
    return fail("Manifest JSON parse error: " + reason());
  auto manifest = parse_manifest(body);
  if (!manifest) return fail("Manifest JSON parse error: " + manifest.error());
  return manifest;
}

}  // namespace velmar::commands
