// velmar.yml is edited as a small tree of our own, built from yaml-cpp's parse events and
// written back through its emitter. yaml-cpp's Node loses the difference between "1.0" and
// 1.0 on output and cannot swap-remove a key, so it is not used for the document itself.
#include "commands/env_file_yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/fs.hpp"
#include "support/paths.hpp"

namespace velmar::commands::env_yaml {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kYamlTagPrefix = "tag:yaml.org,2002:";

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

// A scalar that reads as the text `text`: quoted, tagged !!str, or plain when `plain_ok`.
bool is_text(const YNode& n, std::string_view text, bool plain_ok = true) {
  return n.kind == YNode::Kind::scalar && n.text == text &&
         (n.tag == "!" || n.tag == kStrTag || (plain_ok && n.tag == "?"));
}

// Position of `key` among the root mapping's pairs.
std::optional<std::size_t> find_key(const Doc& d, std::string_view key) {
  const auto& kids = d.nodes[d.root].children;
  for (std::size_t i = 0; i + 1 < kids.size(); i += 2)
    if (is_text(d.nodes[kids[i]], key)) return i / 2;
  return std::nullopt;
}

// The document when `text` is one YAML document whose root is a mapping; nullopt when it is
// malformed. Several documents, or a root key given twice, count as malformed: a mapping's
// keys are unique, and which copy we would keep is a guess.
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

using ModelRow = std::array<const char*, 4>;  // labels, classifier, planner, conversational

ModelRow models_for(Provider p) {
  switch (p) {
    case Provider::openai:
      return {"openai:gpt-5.4-nano", "openai:gpt-5.4-mini", "openai:gpt-5.5", "openai:gpt-5.5"};
    case Provider::gemini:
      return {"google:gemini-3-flash", "google:gemini-3-flash", "google:gemini-3.1-pro-preview",
              "google:gemini-3.1-pro-preview"};
    case Provider::groq:
      return {"groq:openai/gpt-oss-20b", "groq:openai/gpt-oss-20b", "groq:openai/gpt-oss-120b",
              "groq:openai/gpt-oss-120b"};
    case Provider::anthropic:
      break;
  }
  return {};
}

void apply(Doc& d, Provider provider) {
  auto models = find_key(d, "models");
  if (provider == Provider::anthropic) {
    if (models) {
      // Swap-remove: the last pair takes the removed pair's place.
      auto& kids = d.nodes[d.root].children;
      std::size_t last = kids.size() / 2 - 1;
      kids[2 * *models] = kids[2 * last];
      kids[2 * *models + 1] = kids[2 * last + 1];
      kids.resize(2 * last);
    }
  } else {
    static constexpr std::array<const char*, 4> kRoles = {"labels", "classifier", "planner",
                                                          "conversational"};
    auto row = models_for(provider);
    std::vector<std::size_t> pairs;
    for (std::size_t i = 0; i < kRoles.size(); ++i) {
      pairs.push_back(d.scalar(kRoles[i]));
      pairs.push_back(d.scalar(row[i]));
    }
    std::size_t value = d.mapping(std::move(pairs));
    if (models) {
      d.nodes[d.root].children[2 * *models + 1] = value;
    } else {
      std::size_t key = d.scalar("models");
      d.nodes[d.root].children.insert(d.nodes[d.root].children.end(), {key, value});
    }
  }
  if (!find_key(d, "version")) {
    // Quoted, so that it reads back as the text 1.0 rather than a number.
    std::size_t key = d.scalar("version"), value = d.scalar("1.0", "!");
    d.nodes[d.root].children.insert(d.nodes[d.root].children.end(), {key, value});
  }
  if (!find_key(d, "workspace")) {
    std::size_t key = d.scalar("workspace");
    std::size_t value = d.mapping({d.scalar("name"), d.scalar("ketra-platform")});
    d.nodes[d.root].children.insert(d.nodes[d.root].children.end(), {key, value});
  }
}

// Only `version` "1.0" and `workspace` {name: ketra-platform}, in any order.
bool is_default(const Doc& d) {
  if (d.nodes[d.root].children.size() != 4) return false;
  auto version = find_key(d, "version");
  auto workspace = find_key(d, "workspace");
  if (!version || !workspace) return false;
  const auto& kids = d.nodes[d.root].children;
  if (!is_text(d.nodes[kids[2 * *version + 1]], "1.0", /*plain_ok=*/false)) return false;
  const auto& ws = d.nodes[kids[2 * *workspace + 1]];
  return ws.kind == YNode::Kind::mapping && ws.children.size() == 2 &&
         is_text(d.nodes[ws.children[0]], "name") &&
         is_text(d.nodes[ws.children[1]], "ketra-platform");
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.starts_with(kYamlTagPrefix))
    out << YAML::SecondaryTag(tag.substr(std::string_view(kYamlTagPrefix).size()));
  else
    out << YAML::VerbatimTag(tag);
}

// Block style with two-space indentation, whatever style the old file used. Iterative, so a
// deeply nested file cannot exhaust the stack; a node reached more than once is written
// once with an anchor and then as aliases, which also covers a node that contains itself.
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

}  // namespace

Result<void> update_velmar_yml(const fs::path& yml_path, Provider provider, std::int64_t now_secs,
                               std::ostream& notices) {
  std::error_code ec;
  std::optional<Doc> doc;
  if (fs::exists(yml_path, ec) || ec) {
    auto text = fsx::read_file(yml_path);
    if (!text) return fail("read velmar.yml at " + yml_path.string() + ": " + text.error());
    if (!paths::is_valid_utf8(*text))
      return fail("read velmar.yml at " + yml_path.string() +
                  ": stream did not contain valid UTF-8");
    doc = parse_mapping(*text);
    if (!doc) {
      fs::path backup = yml_path;
      backup.replace_extension("yml.bak." + std::to_string(now_secs));
      // Without the backup the file below would overwrite or delete the user's only copy.
      fs::rename(yml_path, backup, ec);
      if (ec)
        return fail("Failed to back up malformed velmar.yml at " + yml_path.string() + ": " +
                    fsx::error_text(ec));
      notices << "[installer] velmar.yml at " << yml_path.string()
              << " was malformed; backed up to " << backup.string() << "\n";
    }
  }
  if (!doc) {
    doc.emplace();
    doc->root = doc->mapping({});
  }

  apply(*doc, provider);

  if (is_default(*doc)) {
    fs::remove(yml_path, ec);
    if (ec)
      return fail("Failed to remove velmar.yml at " + yml_path.string() + ": " +
                  fsx::error_text(ec));
    return {};
  }

  auto text = serialise(*doc);
  if (!text) return fail("Failed to serialise velmar.yml: " + text.error());
  fs::create_directories(yml_path.parent_path(), ec);
  if (ec) return fail("Failed to create velmar-home dir: " + fsx::error_text(ec));
  if (auto w = fsx::write_file(yml_path, *text); !w)
    return fail("Failed to write velmar.yml at " + yml_path.string() + ": " + w.error());
  return {};
}

}  // namespace velmar::commands::env_yaml
