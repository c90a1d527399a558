#include "support/yaml_doc.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "support/utf8.hpp"

namespace velmar::yaml_doc {

namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// The length of the UTF-8 character at s[i] and its code point; 0 when the bytes there are
// not valid UTF-8.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  return utf8::decode(s.substr(i), cp);
}

// yaml-cpp decodes the escapes \N and \_ to the lone bytes 0x85 and 0xA0 rather than to the
// UTF-8 of U+0085 and U+00A0. Text read from valid UTF-8 cannot hold such a byte otherwise,
// so each is put back as the character it stands for.
std::string repair_lone_escapes(const std::string& s) {
  std::string out;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t len = utf8_at(s, i, cp)) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x85 || c == 0xA0) {
      out += '\xC2';
    }
    out += s[i++];
  }
  return out;
}

class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(Doc& doc) : doc_(doc) {}
  bool has_root() const { return root_.has_value(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    place(doc_.add({YNode::Kind::null, "?", {}, {}}), anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The parser rejects unknown aliases itself; a null keeps the tree well formed regardless.
    place(it != anchors_.end() ? it->second : doc_.add({YNode::Kind::null, "?", {}, {}}), 0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    place(doc_.scalar(repair_lone_escapes(value), tag), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(place(doc_.add({YNode::Kind::sequence, tag, {}, {}}), anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(place(doc_.add({YNode::Kind::mapping, tag, {}, {}}), anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  std::size_t place(std::size_t index, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = index;
    if (open_.empty())
      root_ = doc_.root = index;
    else
      doc_.nodes[open_.back()].children.push_back(index);
    return index;
  }

  Doc& doc_;
  std::vector<std::size_t> open_;
  std::map<YAML::anchor_t, std::size_t> anchors_;
  std::optional<std::size_t> root_;
};

}  // namespace

bool is_text(const YNode& n, std::string_view text, bool plain_ok) {
  return n.kind == YNode::Kind::scalar && n.text == text &&
         (n.tag == "!" || n.tag == kStrTag || (plain_ok && n.tag == "?"));
}

std::optional<std::size_t> find_key(const Doc& d, std::string_view key) {
  const auto& kids = d.nodes[d.root].children;
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    const YNode& k = d.nodes[kids[i]];
    if (k.kind == YNode::Kind::scalar && k.text == key) return i / 2;
  }
  return std::nullopt;
}

std::optional<Doc> parse_mapping(const std::string& text) {
  Doc doc;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Builder builder(doc);
    if (!parser.HandleNextDocument(builder) || !builder.has_root()) return std::nullopt;
    Doc rest;
    Builder more(rest);
    if (parser.HandleNextDocument(more)) return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (doc.nodes[doc.root].kind != YNode::Kind::mapping) return std::nullopt;
  // Keys are told apart by their text alone, whatever their tag or quoting.
  std::set<std::string> seen;
  bool null_key = false;
  const auto& kids = doc.nodes[doc.root].children;
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    const auto& key = doc.nodes[kids[i]];
    if (key.kind == YNode::Kind::scalar && !seen.insert(key.text).second) return std::nullopt;
    if (key.kind == YNode::Kind::null && std::exchange(null_key, true)) return std::nullopt;
  }
  return doc;
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters of a tag written in shorthand form (after "!" or "!!").
bool is_shorthand_tag_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_alnum(c) && std::string_view("-#;/?:@&=+$_.~*'()%").find(c) == s.npos)
      return false;
  return true;
}

// Characters of a verbatim tag, !<...>.
bool is_verbatim_tag_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_alnum(c) && std::string_view("-#;/?:@&=+$,_.!~*'()[]%").find(c) == s.npos)
      return false;
  return true;
}

// The tag as written before a node; empty for none. nullopt when it cannot be written.
std::optional<std::string> tag_text(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return std::string();
  if (tag.starts_with(kYamlTagPrefix)) {
    std::string_view suffix = std::string_view(tag).substr(kYamlTagPrefix.size());
    if (is_shorthand_tag_text(suffix)) return "!!" + std::string(suffix);
  } else if (tag.starts_with('!') && is_shorthand_tag_text(std::string_view(tag).substr(1))) {
    return tag;
  }
  if (is_verbatim_tag_text(tag)) return "!<" + tag + ">";
  return std::nullopt;
}

// Spaces that YAML does not take for white space but people and some readers do. A plain
// scalar holding one is quoted, so that no reader trims or splits it.
bool is_odd_space(char32_t cp) {
  return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Whether `text` reads back unchanged when written plain in block context, as a value or as
// a key. Conservative: anything doubtful is quoted instead.
bool plain_ok(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  const char first = text.front();
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(first) != text.npos) return false;
  if (first == '-' && (text.size() == 1 || text[1] == ' ' || text.starts_with("---"))) return false;
  if (text.starts_with("...")) return false;
  if (text.find(": ") != text.npos || text.find(" #") != text.npos) return false;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_at(text, i, cp);
    if (len == 0) return false;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xFFFE || cp == 0xFFFF ||
        is_odd_space(cp))
      return false;
    i += len;
  }
  return true;
}

// `text` double-quoted, every character outside YAML's printable set escaped, and the line
// breaks of YAML 1.1 (NEL, LS, PS) and the no-break space too. nullopt for text that is not
// UTF-8, which YAML cannot carry.
std::optional<std::string> double_quoted(std::string_view text) {
  std::string out = "\"";
  char32_t cp;
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_at(text, i, cp);
    if (len == 0) return std::nullopt;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0)) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

// A key longer than this is written in the explicit "? key" form: readers limit implicit keys
// to 1024 characters.
constexpr std::size_t kMaxImplicitKey = 1000;

class Writer {
 public:
  explicit Writer(const Doc& d) : d_(d), refs_(d.nodes.size(), 0), anchor_(d.nodes.size()) {
    std::vector<std::size_t> todo{d.root};
    while (!todo.empty()) {
      std::size_t n = todo.back();
      todo.pop_back();
      if (++refs_[n] > 1) continue;
      for (auto child : d.nodes[n].children) todo.push_back(child);
    }
  }

  Result<std::string> run() {
    if (auto r = place_root(d_.root); !r) return fail(r.error());
    while (!stack_.empty()) {
      if (auto r = step(); !r) return fail(r.error());
    }
    return std::move(out_);
  }

 private:
  // A collection being written: its entries start at column `indent`; the first one goes on
  // the current line when `compact` (after "- " or "? ").
  struct Frame {
    std::size_t node;
    std::size_t indent;
    bool compact;
    std::size_t next = 0;
    bool value_pending = false;  // an explicit key was written; its ": value" is next
  };

  bool is_alias(std::size_t i) const { return refs_[i] > 1 && !anchor_[i].empty(); }
  bool fits_inline(std::size_t i) const {
    return is_alias(i) || d_.nodes[i].kind == YNode::Kind::null ||
           d_.nodes[i].kind == YNode::Kind::scalar || d_.nodes[i].children.empty();
  }

  // Anchor and tag of a node written for the first time ("" when it has neither).
  Result<std::string> properties(std::size_t i) {
    std::string props;
    if (refs_[i] > 1) {
      anchor_[i] = std::to_string(++anchors_);
      props = "&" + anchor_[i];
    }
    const YNode& n = d_.nodes[i];
    if (n.kind == YNode::Kind::scalar && n.tag == "!") return props;
    auto tag = tag_text(n.tag);
    if (!tag) return fail("a tag that cannot be written: " + n.tag);
    if (!tag->empty()) props += (props.empty() ? "" : " ") + *tag;
    return props;
  }

  // A node that fits on one line: an alias, null, a scalar or an empty collection.
  Result<std::string> inline_text(std::size_t i) {
    if (is_alias(i)) return "*" + anchor_[i];
    auto props = properties(i);
    if (!props) return props;
    const YNode& n = d_.nodes[i];
    std::string body;
    switch (n.kind) {
      case YNode::Kind::null:
        body = "~";
        break;
      case YNode::Kind::scalar:
        // Quoted text stays quoted: written plain it might read back as a number.
        if (n.tag != "!" && plain_ok(n.text)) {
          body = n.text;
        } else if (auto q = double_quoted(n.text)) {
          body = std::move(*q);
        } else {
          return fail("a value that is not UTF-8 text");
        }
        break;
      case YNode::Kind::sequence:
        body = "[]";
        break;
      case YNode::Kind::mapping:
        body = "{}";
        break;
    }
    return props->empty() ? body : *props + " " + body;
  }

  Result<void> place_root(std::size_t i) {
    if (fits_inline(i)) return line(inline_text(i), "");
    auto props = properties(i);
    if (!props) return fail(props.error());
    if (!props->empty()) out_ += *props + "\n";
    stack_.push_back({i, 0, false});
    return {};
  }

  // After "key:" or an explicit ":" whose entry starts at column `indent`.
  Result<void> place_value(std::size_t i, std::size_t indent) {
    if (fits_inline(i)) return line(inline_text(i), " ");
    auto props = properties(i);
    if (!props) return fail(props.error());
    out_ += (props->empty() ? "" : " " + *props) + "\n";
    stack_.push_back({i, indent + 2, false});
    return {};
  }

  // After "- " or "? " written at column `indent`.
  Result<void> place_item(std::size_t i, std::size_t indent) {
    if (fits_inline(i)) return line(inline_text(i), "");
    auto props = properties(i);
    if (!props) return fail(props.error());
    if (!props->empty()) out_ += *props + "\n";
    stack_.push_back({i, indent + 2, props->empty()});
    return {};
  }

  Result<void> line(Result<std::string> text, std::string_view before) {
    if (!text) return fail(text.error());
    out_ += before;
    out_ += *text;
    out_ += '\n';
    return {};
  }

  Result<void> step() {
    Frame& f = stack_.back();
    const YNode& n = d_.nodes[f.node];
    if (f.next == n.children.size()) {
      stack_.pop_back();
      return {};
    }
    const std::size_t indent = f.indent;
    const std::string pad = std::exchange(f.compact, false) ? "" : std::string(indent, ' ');
    const std::size_t child = n.children[f.next++];
    if (n.kind == YNode::Kind::sequence) {
      out_ += pad + "- ";
      return place_item(child, indent);
    }
    if (std::exchange(f.value_pending, false)) {
      out_ += pad + ":";
      return place_value(child, indent);
    }
    const std::size_t value = n.children[f.next];
    if (fits_inline(child) && d_.nodes[child].kind != YNode::Kind::sequence &&
        d_.nodes[child].kind != YNode::Kind::mapping) {
      const bool alias = is_alias(child);
      const int anchors_before = anchors_;
      auto key = inline_text(child);
      if (!key) return fail(key.error());
      if (key->size() <= kMaxImplicitKey) {
        ++f.next;
        // An alias needs a space before the colon, which would otherwise join its name.
        out_ += pad + *key + (alias ? " :" : ":");
        return place_value(value, indent);
      }
      // Too long for an implicit key: not written after all, so the anchor it may have taken
      // is handed back and the key goes out in the explicit form below.
      if (!alias) {
        anchor_[child].clear();
        anchors_ = anchors_before;
      }
    }
    f.value_pending = true;
    out_ += pad + "? ";
    return place_item(child, indent);
  }

  const Doc& d_;
  std::vector<int> refs_;
  std::vector<std::string> anchor_;
  int anchors_ = 0;
  std::vector<Frame> stack_;
  std::string out_;
};

}  // namespace

Result<std::string> serialise(const Doc& d) {
  return Writer(d).run();
}

}  // namespace velmar::yaml_doc
