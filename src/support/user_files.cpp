#include "support/user_files.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <vector>

namespace velmar::user_files {

bool is_user_file(std::string_view name) {
  return std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end() ||
         name.starts_with(kConfigBackupPrefix);
}

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

struct EnvEntry {
  std::string_view key;
  std::string_view value;
};

// The entries of an environment file in order; other lines are of no interest here.
std::vector<EnvEntry> env_entries(std::string_view text) {
  std::vector<EnvEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty() || key.starts_with('#')) continue;
    out.push_back({key, line.substr(eq + 1)});
  }
  return out;
}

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
  std::set<std::string_view> have;
  for (const auto& e : env_entries(newer)) have.insert(e.key);
  // Of a key repeated in `older`, the last entry counts, at the place of its first.
  std::vector<EnvEntry> add;
  for (const auto& e : env_entries(older)) {
    if (have.contains(e.key)) continue;
    auto same =
        std::find_if(add.begin(), add.end(), [&](const EnvEntry& a) { return a.key == e.key; });
    if (same != add.end())
      same->value = e.value;
    else
      add.push_back(e);
  }
  if (add.empty()) return std::nullopt;
  std::string out(newer);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  for (const auto& e : add) {
    out.append(e.key).append("=").append(e.value);
    out += '\n';
  }
  return out;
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
