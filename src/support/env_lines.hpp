#pragma once
// The line model of the product's environment file (.env): entries are edited in place and
// every other line is kept as the user wrote it.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmar {

// One line of an environment file. An entry is a line with "=" whose text before the first
// "=", trimmed, is non-empty and does not start with "#"; every other line is kept verbatim.
struct EnvItem {
  std::optional<std::string> key;  // the trimmed key, set for entries only
  std::string text;                // an entry's value (verbatim), or the whole other line
};

class EnvLines {
 public:
  // Lines are split at LF; a CR right before an LF goes with it; a final LF adds no item.
  static EnvLines parse(std::string_view text);

  const std::vector<EnvItem>& items() const { return items_; }

  // The value of the first entry with `key`, if any.
  std::optional<std::string_view> first_value(std::string_view key) const;
  bool has(std::string_view key) const { return last_.contains(std::string(key)); }

  // Update-or-append: replaces the value of the last entry with `key` in place, or appends
  // a new entry at the end.
  void set(std::string_view key, std::string value);

  // Entries as key=value, other lines verbatim, each ended by one LF.
  std::string render() const;

 private:
  std::vector<EnvItem> items_;
  std::unordered_map<std::string, std::size_t> last_;  // key -> index of its last entry
};

// Trims Unicode white space at both ends (bytes that are not valid UTF-8 count as text).
std::string_view trim_space(std::string_view s);

}  // namespace velmar
