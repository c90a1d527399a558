#pragma once
// The page's files, compressed into the binary at build time and served from the
// installer's own origin.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar::assets {

struct PackedAsset {
  std::string_view name;  // e.g. "index.html", "main.js"
  std::string_view mime;
  std::span<const unsigned char> deflated;  // zlib stream
  std::size_t size;                         // inflated size
  std::string_view sha256;                  // hex digest of the inflated bytes
};

// Defined by the generated page_assets.cpp.
std::span<const PackedAsset> page_assets();

std::string percent_decode(std::string_view s);

// Trailing "/" removed, percent-decoded, leading "/" removed; empty means index.html.
// Tries the name, then name + ".html", then name + "/index.html", then index.html.
const PackedAsset* lookup(std::string_view request_path, std::span<const PackedAsset> assets);

Result<std::string> inflate(const PackedAsset& asset);

}  // namespace velmar::assets
