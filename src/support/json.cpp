#include "support/json.hpp"

#include <optional>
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

namespace {

// Builds the document from the parser's events, in time linear in its size (the library's
// own filtered reader scans a whole object again after each nested value ends). A member
// repeated where repeats are refused is noted, and the first such is reported once the text
// has been read to its end.
class StrictBuilder {
 public:
  using number_integer_t = Doc::number_integer_t;
  using number_unsigned_t = Doc::number_unsigned_t;
  using number_float_t = Doc::number_float_t;
  using string_t = Doc::string_t;
  using binary_t = Doc::binary_t;

  explicit StrictBuilder(const RefuseRepeats& refuse_repeats_in)
      : refuse_repeats_in_(refuse_repeats_in) {}

  bool null() { return place(Doc(nullptr)); }
  bool boolean(bool v) { return place(Doc(v)); }
  bool number_integer(number_integer_t v) { return place(Doc(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(Doc(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(Doc(v)); }
  bool string(string_t& v) { return place(Doc(std::move(v))); }
  bool binary(binary_t& v) { return place(Doc::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Doc::object(), true); }
  bool start_array(std::size_t) { return open(Doc::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& f = frames_.back();
    auto& members = f.value->get_ref<Doc::object_t&>();
    auto [it, inserted] = members.try_emplace(name);
    if (!inserted) {
      // Elsewhere the last one counts, as the library reads it.
      if (f.strict && !duplicate_) duplicate_ = name;
      it->second = Doc();
    }
    f.slot = &it->second;
    f.last_key = std::move(name);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  Result<Doc> result() {
    if (error_) return fail(*error_);
    if (duplicate_) return fail("duplicate field `" + *duplicate_ + "`");
    return std::move(root_);
  }

 private:
  // One per open array or object; `names_` holds the member names leading to the innermost
  // one, for the callers that refuse repeats only in some objects.
  struct Frame {
    Doc* value = nullptr;
    Doc* slot = nullptr;  // where the member named last goes
    bool named = false;   // entered as a member, so its name is on `names_`
    bool strict = false;
    std::string last_key;
  };

  Doc* put(Doc value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto& items = f.value->get_ref<Doc::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *f.slot = std::move(value);
    return f.slot;
  }
  bool place(Doc value) {
    put(std::move(value));
    return true;
  }
  bool open(Doc empty, bool object) {
    const bool named = !frames_.empty() && frames_.back().value->is_object();
    if (named) names_.push_back(frames_.back().last_key);
    Doc* value = put(std::move(empty));
    frames_.push_back(
        Frame{.value = value,
              .named = named,
              .strict = object && (!refuse_repeats_in_ || refuse_repeats_in_(names_))});
    return true;
  }
  bool close() {
    if (frames_.back().named) names_.pop_back();
    frames_.pop_back();
    return true;
  }

  const RefuseRepeats& refuse_repeats_in_;
  Doc root_;
  std::vector<Frame> frames_;
  std::vector<std::string> names_;
  std::optional<std::string> duplicate_;  // the empty string is a key like any other
  std::optional<std::string> error_;
};

}  // namespace

Result<Doc> parse_strict(std::string_view text, const RefuseRepeats& refuse_repeats_in) {
  if (!within_depth(text))
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  StrictBuilder builder(refuse_repeats_in);
  try {
    Doc::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                   /*strict=*/true);
  } catch (const Doc::exception& e) {
    return fail(e.what());
  }
  return builder.result();
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmar::json
