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

// What a checksum mismatch means, said after the failure itself: the same manifest gives the
// same digest, so a second download helps only when the file was damaged on its way.
inline constexpr std::string_view kChecksumMeaning =
    "The file does not match the checksum in the release manifest: either the release or its "
    "manifest on the server is wrong, or the file was damaged on its way. Downloading again "
    "helps only in the last case.";
inline constexpr std::string_view kDownloadAgain = "Download it again?";

// "--provider needs …": the key must be there before anything is fetched.
inline constexpr std::string_view kProviderNeedsKey =
    "--provider needs the key in the environment variable VELMAR_API_KEY";

// A tool that could not be set up, as the run's end reminds of it: what it means for Studio.
// Empty for a tool this installer does not set up.
std::string_view tool_failure_meaning(std::string_view tool);

}  // namespace velmar::terminal
