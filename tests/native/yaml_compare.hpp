#pragma once
// Compares two YAML documents as a reader sees them: the same structure, the same texts, the
// same tags once resolved, the same sharing of anchored nodes; styles and layout may differ.
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/yaml_doc.hpp"

namespace velmar::testing {

// Plain texts that some YAML reader (core schema or YAML 1.1) takes for something other than
// a string. Quoting one of them would change the value.
inline bool plain_is_special(const std::string& text) {
  static const std::regex special(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|)"
      R"(off|Off|OFF|y|Y|n|N|[-+]?[0-9][0-9_]*|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|<<|=)");
  return std::regex_match(text, special);
}

inline std::string resolved_tag(const yaml_doc::YNode& n) {
  using K = yaml_doc::YNode::Kind;
  if (n.kind == K::null) return "null";
  if (n.kind != K::scalar) return n.tag == "!" || n.tag.empty() ? "?" : n.tag;
  if (n.tag == "!" || n.tag == "tag:yaml.org,2002:str") return "str";
  if (n.tag == "?") return plain_is_special(n.text) ? "plain" : "str";
  return n.tag;
}

// Empty when the documents agree; otherwise where they first differ. `skip_root_keys` are
// top-level keys left out of the comparison on both sides.
inline std::string tree_difference(const yaml_doc::Doc& a, const yaml_doc::Doc& b,
                                   const std::vector<std::string>& skip_root_keys = {}) {
  using K = yaml_doc::YNode::Kind;
  auto kept_pairs = [&](const yaml_doc::Doc& d) {
    std::vector<std::size_t> kids;
    const auto& all = d.nodes[d.root].children;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
      const auto& key = d.nodes[all[i]];
      bool skip = false;
      for (const auto& s : skip_root_keys) skip |= key.kind == K::scalar && key.text == s;
      if (!skip) kids.insert(kids.end(), {all[i], all[i + 1]});
    }
    return kids;
  };
  std::map<std::size_t, std::size_t> seen;  // node of `a` -> the node of `b` it matched
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> todo;
  {
    auto ka = kept_pairs(a), kb = kept_pairs(b);
    if (ka.size() != kb.size())
      return "root: " + std::to_string(ka.size() / 2) + " pairs against " +
             std::to_string(kb.size() / 2);
    for (std::size_t i = ka.size(); i-- > 0;)
      todo.emplace_back(ka[i], kb[i], "root[" + std::to_string(i) + "]");
  }
  while (!todo.empty()) {
    auto [ia, ib, where] = todo.back();
    todo.pop_back();
    if (auto it = seen.find(ia); it != seen.end()) {
      if (it->second != ib) return where + ": a shared node is no longer shared";
      continue;
    }
    seen[ia] = ib;
    const auto& na = a.nodes[ia];
    const auto& nb = b.nodes[ib];
    if (na.kind != nb.kind) return where + ": kind differs";
    if (resolved_tag(na) != resolved_tag(nb))
      return where + ": tag " + resolved_tag(na) + " became " + resolved_tag(nb);
    if (na.kind == K::scalar && na.text != nb.text)
      return where + ": text \"" + na.text + "\" became \"" + nb.text + "\"";
    if (na.children.size() != nb.children.size()) return where + ": child count differs";
    for (std::size_t i = na.children.size(); i-- > 0;)
      todo.emplace_back(na.children[i], nb.children[i], where + "/" + std::to_string(i));
  }
  return "";
}

// The first character of `text` that a strict YAML reader refuses in a stream, or that a YAML
// 1.1 reader takes for a line break (NEL, LS, PS); nullopt when there is none. Invalid UTF-8
// is reported too.
inline std::optional<std::string> unprintable_in(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return "invalid UTF-8 at byte " + std::to_string(i);
    }
    if (i + len > text.size()) return "truncated UTF-8 at byte " + std::to_string(i);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return "invalid UTF-8 at byte " + std::to_string(i);
      cp = (cp << 6) | (cc & 0x3F);
    }
    bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
                     (cp >= 0xA0 && cp <= 0xD7FF && cp != 0x2028 && cp != 0x2029) ||
                     (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) ||
                     (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!printable) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "U+%04X at byte %zu", static_cast<unsigned>(cp), i);
      return std::string(buf);
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace velmar::testing
