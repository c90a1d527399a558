#pragma once
// JSON as the bridge and the product's files speak it. Objects keep their insertion order
// so records serialise with their fields in declaration order.
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velmar {

using Json = nlohmann::ordered_json;

namespace json {

// A document read from outside. Its objects are kept in key order rather than insertion
// order: reading never depends on the order of members, and inserting into an ordered
// object searches it, which makes a document of many members quadratic to read.
using Doc = nlohmann::json;

// Whether a repeated member is refused in the object reached from the root through these
// member names (array elements add no name).
using RefuseRepeats = std::function<bool(std::span<const std::string> path)>;

// No input the installer reads nests deeper than this; deeper text is refused before a
// tree is built, since copying and freeing a tree recurses once per level.
inline constexpr int kMaxDepth = 256;

// Whether no array or object in `text` opens more than kMaxDepth levels deep. Linear;
// brackets inside strings do not count.
bool within_depth(std::string_view text, int max_depth = kMaxDepth);

// Parses one JSON value followed only by whitespace. A member repeated within one object
// is an error, as a strict record reader expects, in every object or only in those that
// `refuse_repeats_in` names (elsewhere the last one counts); nesting beyond kMaxDepth is
// an error too. Linear in the length of the text (times the log of an object's size).
Result<Doc> parse_strict(std::string_view text, const RefuseRepeats& refuse_repeats_in = {});

// Serialises compactly; invalid UTF-8 in strings is replaced rather than thrown on, so a
// reply carrying odd path bytes still reaches the page.
std::string dump(const Json& value);

}  // namespace json
}  // namespace velmar
