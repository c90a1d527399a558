#include "support/user_files.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <vector>

#include "support/env_lines.hpp"

namespace velmar::user_files {

bool is_user_file(std::string_view name) {
  return std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end() ||
         name.starts_with(kConfigBackupPrefix);
}

namespace {

// Block style throughout; a scalar that was quoted stays quoted so that "1.0" reads back as
// text and not as a number.
void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!") out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out << YAML::Block << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::Block << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
  }
}

std::string key_text(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  YAML::Emitter out;
  emit(out, key);
  return out.c_str();
}

Result<YAML::Node> load_mapping(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsMap()) return root;
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  return fail("the document is not a mapping");
}

}  // namespace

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
  auto n = load_mapping(newer);
  if (!n) return fail(n.error());
  auto o = load_mapping(older);
  if (!o) return fail(o.error());
  std::set<std::string> have;
  for (const auto& kv : *n) have.insert(key_text(kv.first));
  std::vector<std::pair<YAML::Node, YAML::Node>> add;
  for (const auto& kv : *o)
    if (have.insert(key_text(kv.first)).second) add.emplace_back(kv.first, kv.second);
  if (add.empty()) return std::optional<std::string>{};

  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::Block << YAML::BeginMap;
  auto pair = [&](const YAML::Node& k, const YAML::Node& v) {
    out << YAML::Key;
    emit(out, k);
    out << YAML::Value;
    emit(out, v);
  };
  for (const auto& kv : *n) pair(kv.first, kv.second);
  for (const auto& [k, v] : add) pair(k, v);
  out << YAML::EndMap;
  if (!out.good()) return fail(out.GetLastError());
  return std::optional<std::string>(std::string(out.c_str()) + "\n");
}

}  // namespace velmar::user_files
