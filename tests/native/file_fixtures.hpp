#pragma once
// Whole files read and written by the tests that make release trees.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_env.hpp"

namespace velmar::testing {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `bytes` as the whole of `p`, its folders made, with `mode`.
inline void write_file(const fs::path& p, const std::string& bytes, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

}  // namespace velmar::testing
