#pragma once
// JSON as the bridge and the product's files speak it. Objects keep their insertion order
// so records serialise with their fields in declaration order.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar {

using Json = nlohmann::ordered_json;

namespace json {

// No input the installer reads nests deeper than this; deeper text is refused before a
// tree is built, since copying and freeing a tree recurses once per level.
inline constexpr int kMaxDepth = 256;

// Whether no array or object in `text` opens more than kMaxDepth levels deep. Linear;
// brackets inside strings do not count.
bool within_depth(std::string_view text, int max_depth = kMaxDepth);

// Parses one JSON value followed only by whitespace. A member repeated within one
// object is an error, as a strict record reader expects; so is nesting beyond kMaxDepth.
Result<Json> parse_strict(std::string_view text);

// Serialises compactly; invalid UTF-8 in strings is replaced rather than thrown on, so a
// reply carrying odd path bytes still reaches the page.
std::string dump(const Json& value);

}  // namespace json
}  // namespace velmar
