#pragma once
// A YAML document as a small tree of our own, built from yaml-cpp's parse events and written
// back in block style by a writer of our own. Unlike yaml-cpp's Node it keeps quoted scalars
// quoted (so "1.0" stays text), keeps tags, anchors and aliases, and can hold a node that
// contains itself without recursing forever. Unlike yaml-cpp's emitter, what it writes reads
// back as the same tree: every character outside YAML's printable set is escaped.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velmar::yaml_doc {

struct YNode {
  enum class Kind { null, scalar, sequence, mapping };
  Kind kind;
  // "?" for a plain scalar, "!" for a quoted or block one, otherwise an explicit tag.
  std::string tag;
  std::string text;
  // Sequence items, or mapping keys and values alternating. An alias is the index of the
  // node it names, so nodes may be shared and even contain themselves.
  std::vector<std::size_t> children;
};

struct Doc {
  std::vector<YNode> nodes;
  std::size_t root = 0;

  std::size_t add(YNode n) {
    nodes.push_back(std::move(n));
    return nodes.size() - 1;
  }
  std::size_t scalar(std::string text, std::string tag = "?") {
    return add({YNode::Kind::scalar, std::move(tag), std::move(text), {}});
  }
  std::size_t mapping(std::vector<std::size_t> children) {
    return add({YNode::Kind::mapping, "?", {}, std::move(children)});
  }
};

// A scalar that reads as the text `text`: quoted, tagged !!str, or plain when `plain_ok`.
bool is_text(const YNode& n, std::string_view text, bool plain_ok = true);

// Position of `key` among the root mapping's pairs. A key is known by its text, whatever its
// tag or quoting: `!foo models` and "models" are both the key `models`.
std::optional<std::size_t> find_key(const Doc& d, std::string_view key);

// The document when `text` is one YAML document whose root is a mapping; nullopt when it is
// malformed. Several documents, or a root key given twice (compared by text, as find_key
// does), count as malformed. Nesting beyond the parser's depth limit is malformed too.
std::optional<Doc> parse_mapping(const std::string& text);

// Block style with two-space indentation; iterative, so deep nesting cannot exhaust the
// stack; a node reached more than once is written once with an anchor, then as aliases.
// Plain scalars stay plain where that reads back the same, other text is double-quoted with
// escapes. Fails on text that is not UTF-8 and on a tag that cannot be written.
Result<std::string> serialise(const Doc& d);

}  // namespace velmar::yaml_doc
