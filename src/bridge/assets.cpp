/*
 * Turns a request path into one of the packed files and unpacks it. The lookup decodes the path
 * and compares names exactly in a linear scan, returning a pointer into the caller's span;
 * inflating is a separate step that yields a fresh string.
 */
#include "bridge/assets.hpp"

#include <zlib.h>

namespace velmar::assets {

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is kept literally: "%41" gives 4 * 16 + 1 = 65, "A", but
    // "%4" stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const PackedAsset* lookup(std::string_view request_path, std::span<const PackedAsset> assets) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string name = percent_decode(request_path);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";
  auto find = [&](std::string_view n) -> const PackedAsset* {
    for (const PackedAsset& a : assets)
      if (a.name == n) return &a;
    return nullptr;
  };
  // For "/docs/" this tries "docs", "docs.html", then "docs/index.html".
  for (const std::string& candidate : {name, name + ".html", name + "/index.html"})
    if (const PackedAsset* a = find(candidate)) return a;
  return find("index.html");
}

Result<std::string> inflate(const PackedAsset& asset) {
  std::string out(asset.size, '\0');
  uLongf len = static_cast<uLongf>(out.size());
  int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &len, asset.deflated.data(),
                        static_cast<uLong>(asset.deflated.size()));
  // zlib sets len to the bytes written, so a stream shorter than the declared size fails too.
  if (rc != Z_OK || len != asset.size)
    return fail("asset " + std::string(asset.name) + " is corrupt");
  return out;
}

}  // namespace velmar::assets
