/*
 * Reads the compiled-in provider list into rows once, on first use, and answers every lookup from
 * them by a linear scan in list order.
 */
#include "terminal/providers.hpp"

#include <stdexcept>

#include "support/json.hpp"
#include "support/text.hpp"

namespace velmar::terminal {

// page/src/providers.json, compiled in.
std::string_view providers_json();

namespace {

std::vector<ProviderRow> read_rows() {
  // The list is compiled in from the page's sources: a list that does not read is a fault of
  // the build, which the tests catch.
  const auto doc = Json::parse(providers_json());
  std::vector<ProviderRow> rows;
  for (const Json& row : doc)
    rows.push_back({row.at("id").get<std::string>(), row.at("label").get<std::string>(),
                    row.at("keyPrefix").get<std::string>(), row.at("recommended").get<bool>()});
  // provider_row falls back to the first row, so an empty list must not get past here.
  if (rows.empty()) throw std::logic_error("the provider list is empty");
  return rows;
}

// The match is exact, case included; the pointer is into the static list and stays valid.
const ProviderRow* find_row(std::string_view id) {
  for (const auto& p : providers())
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

const std::vector<ProviderRow>& providers() {
  // Built once even when threads race here; if reading throws, the next call tries again.
  static const std::vector<ProviderRow> rows = read_rows();
  return rows;
}

const ProviderRow& provider_row(std::string_view id) {
  const ProviderRow* row = find_row(id);
  return row != nullptr ? *row : providers().front();
}

bool is_provider(std::string_view id) {
  return find_row(id) != nullptr;
}

std::string provider_names() {
  const auto& rows = providers();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With four rows, ", " precedes the second and third and " or " the last.
    if (i > 0) out += i + 1 == rows.size() ? " or " : ", ";
    out += rows[i].id;
  }
  return out;
}

std::string_view trim_key(std::string_view typed) {
  return text::trim_script(typed);
}

bool prefix_mismatch(std::string_view id, std::string_view key) {
  // An unknown id is checked against the first row's prefix.
  return !key.empty() && !key.starts_with(provider_row(id).key_prefix);
}

}  // namespace velmar::terminal
