#pragma once
// What another user, a release or a killed run may leave at a name the installer reads or
// writes, and how a test makes it. Each test picks the rows it needs from one list and says
// what it expects of each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs.hpp"

namespace velmar::testing {

enum class Planted {
  link,                  // a link to `outside`
  dangling_link,         // a link to missing_target(outside), which never exists
  hard_link,             // a second name of `outside`
  fifo,                  // a FIFO nobody reads
  fifo_with_reader,      // a FIFO the test holds open for reading
  device,                // a character device like /dev/zero (needs privilege)
  directory,             // an empty folder
  foreign_file,          // another user's file holding the text (needs privilege)
  foreign_link,          // another user's link to `outside` (needs privilege)
  link_to_foreign_file,  // a link to `outside`, which belongs to another user (needs privilege)
  link_to_fifo,          // a link to a FIFO beside `outside`
};

inline const char* planted_name(Planted p) {
  switch (p) {
    case Planted::link:
      return "link to a file";
    case Planted::dangling_link:
      return "dangling link";
    case Planted::hard_link:
      return "second name of a file";
    case Planted::fifo:
      return "FIFO nobody reads";
    case Planted::fifo_with_reader:
      return "FIFO with a reader";
    case Planted::device:
      return "device";
    case Planted::directory:
      return "directory";
    case Planted::foreign_file:
      return "another user's file";
    case Planted::foreign_link:
      return "another user's link to a file";
    case Planted::link_to_foreign_file:
      return "link to another user's file";
    case Planted::link_to_fifo:
      return "link to a FIFO";
  }
  return "";
}

// Where a dangling link points: a test checks that nothing ever appears there.
inline std::filesystem::path missing_target(const std::filesystem::path& outside) {
  return outside.string() + ".new";
}

// What a planted entry needs while its row runs.
struct PlantedEntry {
  fsx::Fd reader;  // the reading end of a FIFO with a reader
};

// Plants `what` at `at` after writing `text` to `outside` (for every kind, so that a row can
// check that the file outside is untouched); another user's file at `at` holds `text` too.
// Nothing, with a note, when this process may not make the entry (other users' files need
// root, device nodes a privilege); any other failure fails the test.
inline std::optional<PlantedEntry> plant(Planted what, const std::filesystem::path& at,
                                         const std::filesystem::path& outside,
                                         std::string_view text) {
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  const bool needs_root = what == Planted::foreign_file || what == Planted::foreign_link ||
                          what == Planted::link_to_foreign_file;
  if (needs_root && ::geteuid() != 0) {
    std::cerr << "[ note ] cannot make a " << planted_name(what) << " without root: row not run\n";
    return std::nullopt;
  }
  fs::create_directories(at.parent_path());
  fs::remove_all(at);
  fs::remove(outside);
  fs::remove(missing_target(outside));
  std::ofstream(outside, std::ios::binary) << text;
  PlantedEntry entry;
  bool made = true;
  switch (what) {
    case Planted::link:
      fs::create_symlink(outside, at);
      break;
    case Planted::dangling_link:
      fs::create_symlink(missing_target(outside), at);
      break;
    case Planted::hard_link:
      fs::create_hard_link(outside, at);
      break;
    case Planted::fifo:
      made = ::mkfifo(at.c_str(), 0600) == 0;
      break;
    case Planted::fifo_with_reader:
      made = ::mkfifo(at.c_str(), 0600) == 0;
      if (made) entry.reader.reset(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      made = made && entry.reader.get() >= 0;
      break;
    case Planted::device:
      // Some containers refuse device nodes even to root.
      if (::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
        std::cerr << "[ note ] cannot make a device here: row not run\n";
        return std::nullopt;
      }
      break;
    case Planted::directory:
      made = fs::create_directory(at);
      break;
    case Planted::foreign_file:
      std::ofstream(at, std::ios::binary) << text;
      made = ::chown(at.c_str(), kNobody, kNobody) == 0;
      break;
    case Planted::foreign_link:
      fs::create_symlink(outside, at);
      made = ::lchown(at.c_str(), kNobody, kNobody) == 0;
      break;
    case Planted::link_to_foreign_file:
      fs::create_symlink(outside, at);
      made = ::chown(outside.c_str(), kNobody, kNobody) == 0;
      break;
    case Planted::link_to_fifo: {
      const fs::path fifo = outside.string() + ".fifo";
      fs::remove(fifo);
      made = ::mkfifo(fifo.c_str(), 0600) == 0;
      fs::create_symlink(fifo, at);
      break;
    }
  }
  if (!made) {
    ADD_FAILURE() << "could not make a " << planted_name(what) << " at " << at;
    return std::nullopt;
  }
  return entry;
}

// A link where the installer keeps a folder of logs or stores: the user's own, leading to a
// folder of theirs elsewhere (logs kept on another disk), is followed; the others are not.
enum class FolderLink {
  own,                // this user's link to this user's folder `outside`
  to_file,            // a link to a file
  dangling,           // a link to nothing
  foreign,            // another user's link to the folder (needs privilege)
  to_foreign_folder,  // a link to another user's folder (needs privilege)
};

inline const char* folder_link_name(FolderLink l) {
  switch (l) {
    case FolderLink::own:
      return "the user's link to a folder";
    case FolderLink::to_file:
      return "link to a file";
    case FolderLink::dangling:
      return "dangling link";
    case FolderLink::foreign:
      return "another user's link to a folder";
    case FolderLink::to_foreign_folder:
      return "link to another user's folder";
  }
  return "";
}

// Plants the link at `at` (its parent made), leading to the empty folder `outside` (or, for
// to_file, a file "keep" there). False, with a note, when this process may not make it.
inline bool plant_folder_link(FolderLink what, const std::filesystem::path& at,
                              const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  if ((what == FolderLink::foreign || what == FolderLink::to_foreign_folder) && ::geteuid() != 0) {
    std::cerr << "[ note ] cannot make a " << folder_link_name(what)
              << " without root: row not run\n";
    return false;
  }
  fs::create_directories(at.parent_path());
  fs::remove_all(at);
  fs::remove_all(outside);
  fs::create_directories(outside);
  switch (what) {
    case FolderLink::own:
      fs::create_directory_symlink(outside, at);
      return true;
    case FolderLink::to_file:
      std::ofstream(outside / "file") << "keep";
      fs::create_symlink(outside / "file", at);
      return true;
    case FolderLink::dangling:
      fs::create_symlink(outside / "missing", at);
      return true;
    case FolderLink::foreign:
      fs::create_directory_symlink(outside, at);
      return ::lchown(at.c_str(), kNobody, kNobody) == 0;
    case FolderLink::to_foreign_folder:
      fs::create_directory_symlink(outside, at);
      return ::chown(outside.c_str(), kNobody, kNobody) == 0;
  }
  return false;
}

// Every kind of folder link but the user's own.
inline constexpr std::array<FolderLink, 4> kForeignFolderLinks = {
    FolderLink::to_file, FolderLink::dangling, FolderLink::foreign, FolderLink::to_foreign_folder};

}  // namespace velmar::testing
