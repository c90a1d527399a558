/*
 * Splits an environment file into items, edits them and renders them back. parse() and set() keep
 * last_ pointing at the last entry of each key, so set() changes the last duplicate while
 * first_value() reads the first.
 */
#include "support/env_lines.hpp"

#include "support/text.hpp"

namespace velmar {

std::string_view trim_space(std::string_view s) {
  return text::trim_unicode(s);
}

EnvLines EnvLines::parse(std::string_view text) {
  EnvLines out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // A CR at the end of an unterminated last line stays in the text.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    EnvItem item;
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      auto key = trim_space(line.substr(0, eq));
      if (!key.empty() && !key.starts_with('#')) {
        item.key = std::string(key);
        item.text = std::string(line.substr(eq + 1));
        out.last_[*item.key] = out.items_.size();
      }
    }
    // Lines such as "#A=1" or "=x" come here too and keep their "=".
    if (!item.key) item.text = std::string(line);
    out.items_.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string_view> EnvLines::first_value(std::string_view key) const {
  for (const auto& item : items_)
    if (item.key && *item.key == key) return std::string_view(item.text);
  return std::nullopt;
}

void EnvLines::set(std::string_view key, std::string value) {
  std::string k(key);
  // With A=1 and A=2 present, setting A to 3 leaves A=1 and A=3.
  if (auto it = last_.find(k); it != last_.end()) {
    items_[it->second].text = std::move(value);
    return;
  }
  last_[k] = items_.size();
  items_.push_back({std::move(k), std::move(value)});
}

std::string EnvLines::render() const {
  std::string out;
  for (const auto& item : items_) {
    if (item.key) out += *item.key + "=";
    out += item.text;
    out += '\n';
  }
  return out;
}

}  // namespace velmar
