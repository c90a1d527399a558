#pragma once
// Texts of the terminal front end that depend on what happened: kept together so that each
// can be read, and tested, as the user reads it.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmar::terminal {

// "1 file", "2 files".
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many);

// After an answer to the provider question that names no provider.
std::string provider_answer_help();

inline constexpr std::string_view kDownloadAgain = "Download it again?";

// "--provider needs …": the key must be there before anything is fetched.
inline constexpr std::string_view kProviderNeedsKey =
    "--provider needs the key in the environment variable VELMAR_API_KEY";

// The first line of an error that runs on over many (a tool's error quotes what the tool
// printed): the line the terminal shows, the whole of it being in the installer's log. A
// colon left dangling at its end, where the quoted output began, is dropped.
std::string_view first_line(std::string_view error);

// A tool that could not be set up, as the run's end reminds of it: what it means for Studio.
// Empty for a tool this installer does not set up.
std::string_view tool_failure_meaning(std::string_view tool);

}  // namespace velmar::terminal
