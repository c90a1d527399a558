#include "support/json.hpp"

#include <optional>
#include <set>
#include <vector>

namespace velmar::json {

bool within_depth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<Doc> parse_strict(std::string_view text, const RefuseRepeats& refuse_repeats_in) {
  if (!within_depth(text))
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  // One frame per open array or object; `names` holds the member names leading to the
  // innermost one, for the callers that refuse repeats only in some objects.
  struct Frame {
    bool object = false;
    bool named = false;  // entered as a member, so its name is on `names`
    bool strict = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  std::vector<std::string> names;
  std::optional<std::string> duplicate;  // the empty string is a key like any other
  auto open = [&](bool object) {
    Frame f;
    f.object = object;
    if (!frames.empty() && frames.back().object) {
      names.push_back(frames.back().last_key);
      f.named = true;
    }
    f.strict = object && (!refuse_repeats_in || refuse_repeats_in(names));
    frames.push_back(std::move(f));
  };
  auto close = [&] {
    if (frames.back().named) names.pop_back();
    frames.pop_back();
  };
  auto callback = [&](int /*depth*/, Doc::parse_event_t event, Doc& parsed) {
    switch (event) {
      case Doc::parse_event_t::object_start:
        open(true);
        break;
      case Doc::parse_event_t::array_start:
        open(false);
        break;
      case Doc::parse_event_t::object_end:
      case Doc::parse_event_t::array_end:
        close();
        break;
      case Doc::parse_event_t::key: {
        Frame& f = frames.back();
        f.last_key = parsed.get<std::string>();
        if (f.strict && !f.keys.insert(f.last_key).second && !duplicate) duplicate = f.last_key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    Doc value = Doc::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const Doc::exception& e) {
    return fail(e.what());
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmar::json
