#pragma once
// Streams the entries of a tar or zip archive into a directory: the two format drivers over
// the decoded streams (extract_stream) and the confined destination (extract_tree). Private
// to extract.cpp.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "support/result.hpp"

namespace velmar::commands::unpack {

enum class Format { tar_gz, tar_zst, zip };

struct Hooks {
  std::function<void()> entry_done;  // after every processed entry, skipped ones included
  std::function<void()> dir_done;    // after each directory's mode and time are applied
  std::stop_token stop;
  // Free bytes on the file system of the descriptor's file; none when unknown.
  std::function<std::optional<std::uint64_t>(int fd)> free_space;
  // Unpacking fails rather than leave fewer free bytes than this.
  std::uint64_t disk_floor = 0;
  // The directories whose modes are applied at the end are kept in memory up to this.
  std::size_t max_dir_bytes = std::size_t{32} << 20;
  // The entry names of the archive together are read up to this.
  std::uint64_t max_name_bytes = std::uint64_t{256} << 20;
};

// Why unpacking ended early on its own account rather than the archive's.
enum class Abort { none, stopped, no_space };

struct Failure {
  Abort abort = Abort::none;
  std::string text;  // the command's message for an archive failure; empty for an early end
};

// Reads the archive open on `fd` and unpacks it into the existing directory `dest`. Failure
// texts are those of the command (tar ones wrapped by format, zip ones as they are).
std::expected<void, Failure> unpack(int fd, Format format, const std::filesystem::path& dest,
                                    const Hooks& hooks);

}  // namespace velmar::commands::unpack
