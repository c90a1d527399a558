#pragma once
// Streams the entries of a tar or zip archive into a directory. Private to extract.cpp.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "support/result.hpp"

namespace velmar::commands::unpack {

enum class Format { tar_gz, tar_zst, zip };

struct Hooks {
  std::function<void()> entry_done;  // after every processed entry, skipped ones included
  std::stop_token stop;
};

inline constexpr const char* kStopped = "Extraction stopped: the installer is closing";

// Reads the archive open on `fd` and unpacks it into the existing directory `dest`. Errors
// carry the texts of the command (tar ones wrapped by format, zip ones as they are).
Result<void> unpack(int fd, Format format, const std::filesystem::path& dest, const Hooks& hooks);

}  // namespace velmar::commands::unpack
