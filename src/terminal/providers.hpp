#pragma once
// The AI providers an API key can be stored for, read from the page's own list
// (page/src/providers.json, compiled in), so that both front ends offer the same providers
// and check the same key prefixes.
#include <string>
#include <string_view>
#include <vector>

namespace velmar::terminal {

struct ProviderRow {
  std::string id, label;
  // What the provider's keys begin with; a key that does not is only warned about.
  std::string key_prefix;
  bool recommended = false;
};

// Every provider, in the order the API-key screen lists them.
const std::vector<ProviderRow>& providers();
// The row of `id`, or the first row when there is none, as the page picks it.
const ProviderRow& provider_row(std::string_view id);
bool is_provider(std::string_view id);
// "anthropic, openai, gemini or groq".
std::string provider_names();

// A typed or pasted key without the white space around it, as the page trims it.
std::string_view trim_key(std::string_view typed);
// Whether a (trimmed, non-empty) key lacks the prefix the provider's keys begin with.
bool prefix_mismatch(std::string_view id, std::string_view key);

}  // namespace velmar::terminal
