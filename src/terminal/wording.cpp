/*
 * Turns a count, the provider list or a tool's error into text for the terminal, keeping no state
 * between calls.
 */
#include "terminal/wording.hpp"

#include <array>
#include <utility>

#include "support/text.hpp"
#include "terminal/providers.hpp"

namespace velmar::terminal {

// Zero takes the plural too: "0 files".
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string provider_answer_help() {
  return "Please type a number from 1 to " + std::to_string(providers().size()) +
         ", or a provider's name: " + provider_names() + ".";
}

std::string_view first_line(std::string_view error) {
  // Without a line break the search gives npos, so the whole text stays; the result still points
  // into the caller's buffer.
  error = error.substr(0, error.find_first_of("\r\n"));
  // "failed: \nlog" becomes "failed"; text of only colons and spaces ends empty.
  while (!error.empty() && (error.back() == ':' || text::ascii_space(error.back())))
    error.remove_suffix(1);
  return error;
}

std::string_view tool_failure_meaning(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMeanings{{
      {"Claude Code", "agents that use Claude Code cannot run until it is installed"},
      {"agent-browser", "agents cannot use a web browser until it is set up"},
      {"Python runtime", "the first agent run sets it up itself and takes longer"},
  }};
  // Names must match exactly, case included.
  for (auto [name, meaning] : kMeanings)
    if (name == tool) return meaning;
  return {};
}

}  // namespace velmar::terminal
