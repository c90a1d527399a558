#include "support/user_files.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "support/env_lines.hpp"
#include "support/fs.hpp"
#include "support/yaml_doc.hpp"

namespace velmar::user_files {

bool is_user_file(std::string_view name) {
  return std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end() ||
         name.starts_with(kConfigBackupPrefix);
}

TopLevel top_level_kind(std::string_view name) {
  if (name == kRuntimeDir) return TopLevel::never;
  if (is_user_file(name)) return TopLevel::regular_only;
  // The installed marker's fixed temporary name, and the temporary siblings that replace a
  // user file (".env.tmp-0123456789abcdef").
  if (name == ".installed.tmp") return TopLevel::regular_only;
  if (name.starts_with('.')) {
    const auto infix = name.rfind(fsx::kReplaceTempInfix);
    if (infix != std::string_view::npos && is_user_file(name.substr(1, infix - 1)))
      return TopLevel::regular_only;
  }
  return TopLevel::any;
}

std::optional<std::string> merge_env(std::string_view newer, std::string_view older) {
  const EnvLines have = EnvLines::parse(newer);
  const EnvLines old = EnvLines::parse(older);
  // Of a key repeated in `older`, the last entry counts, at the place of its first.
  EnvLines add;
  for (const EnvItem& e : old.items())
    if (e.key && !have.has(*e.key)) add.set(*e.key, e.text);
  if (add.items().empty()) return std::nullopt;
  std::string out(newer);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return out + add.render();
}

Result<std::optional<std::string>> merge_config(std::string_view newer, std::string_view older) {
  auto n = yaml_doc::parse_mapping(std::string(newer));
  auto o = yaml_doc::parse_mapping(std::string(older));
  if (!n || !o) return fail("the document is not one mapping");
  // The older document's nodes join the newer one's, shifted past them; only the pairs whose
  // key the newer document lacks are hung under its root.
  const std::size_t shift = n->nodes.size();
  for (yaml_doc::YNode node : o->nodes) {
    for (auto& child : node.children) child += shift;
    n->nodes.push_back(std::move(node));
  }
  const auto& old_pairs = o->nodes[o->root].children;
  bool added = false;
  for (std::size_t i = 0; i + 1 < old_pairs.size(); i += 2) {
    const yaml_doc::YNode& key = o->nodes[old_pairs[i]];
    if (key.kind == yaml_doc::YNode::Kind::scalar && yaml_doc::find_key(*n, key.text)) continue;
    n->nodes[n->root].children.push_back(old_pairs[i] + shift);
    n->nodes[n->root].children.push_back(old_pairs[i + 1] + shift);
    added = true;
  }
  if (!added) return std::optional<std::string>{};
  auto text = yaml_doc::serialise(*n);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace velmar::user_files
