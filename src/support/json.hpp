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

// Parses one JSON value followed only by whitespace. A member repeated within one
// object is an error, as a strict record reader expects.
Result<Json> parse_strict(std::string_view text);

// Serialises compactly; invalid UTF-8 in strings is replaced rather than thrown on, so a
// reply carrying odd path bytes still reaches the page.
std::string dump(const Json& value);

}  // namespace json
}  // namespace velmar
