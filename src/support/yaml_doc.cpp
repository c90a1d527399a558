#include "support/yaml_doc.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <sstream>

namespace velmar::yaml_doc {

namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kYamlTagPrefix = "tag:yaml.org,2002:";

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
    place(doc_.scalar(value, tag), anchor);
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
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2)
    if (is_text(d.nodes[kids[i]], key)) return i / 2;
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
  std::set<std::string> seen;
  const auto& kids = doc.nodes[doc.root].children;
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
    const auto& key = doc.nodes[kids[i]];
    if (key.kind == YNode::Kind::scalar && !seen.insert(key.text).second) return std::nullopt;
  }
  return doc;
}

namespace {

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.starts_with(kYamlTagPrefix))
    out << YAML::SecondaryTag(tag.substr(std::string_view(kYamlTagPrefix).size()));
  else
    out << YAML::VerbatimTag(tag);
}

}  // namespace

Result<std::string> serialise(const Doc& d) {
  std::vector<int> refs(d.nodes.size(), 0);
  std::vector<std::size_t> todo{d.root};
  while (!todo.empty()) {
    std::size_t n = todo.back();
    todo.pop_back();
    if (++refs[n] > 1) continue;
    for (auto child : d.nodes[n].children) todo.push_back(child);
  }

  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  std::vector<std::string> anchor(d.nodes.size());
  int anchors = 0;

  // Writes the node's start; returns true when it opened a collection to descend into.
  auto open = [&](std::size_t i) {
    const YNode& n = d.nodes[i];
    if (refs[i] > 1) {
      if (!anchor[i].empty()) {
        out << YAML::Alias(anchor[i]);
        return false;
      }
      anchor[i] = std::to_string(++anchors);
      out << YAML::Anchor(anchor[i]);
    }
    switch (n.kind) {
      case YNode::Kind::null:
        out << YAML::Null;
        return false;
      case YNode::Kind::scalar:
        // A quoted scalar stays quoted: as plain text it might read back as a number.
        if (n.tag == "!")
          out << YAML::DoubleQuoted << n.text;
        else {
          emit_tag(out, n.tag);
          out << n.text;
        }
        return false;
      case YNode::Kind::sequence:
      case YNode::Kind::mapping:
        emit_tag(out, n.tag);
        if (n.children.empty()) out << YAML::Flow;  // block style has no empty collection
        out << (n.kind == YNode::Kind::sequence ? YAML::BeginSeq : YAML::BeginMap);
        return true;
    }
    return false;
  };

  struct Frame {
    std::size_t node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  if (open(d.root)) stack.push_back({d.root});
  while (!stack.empty() && out.good()) {
    Frame& f = stack.back();
    const YNode& n = d.nodes[f.node];
    if (f.next == n.children.size()) {
      out << (n.kind == YNode::Kind::sequence ? YAML::EndSeq : YAML::EndMap);
      stack.pop_back();
      continue;
    }
    if (n.kind == YNode::Kind::mapping) out << (f.next % 2 == 0 ? YAML::Key : YAML::Value);
    std::size_t child = n.children[f.next++];
    if (open(child)) stack.push_back({child});
  }
  if (!out.good()) return fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace velmar::yaml_doc
