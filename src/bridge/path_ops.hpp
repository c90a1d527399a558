#pragma once
// Path operations the page may call: plain text work on POSIX paths, never touching the file
// system (no link is resolved), plus the lookup of the standard directories.
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::path_ops {

// The last component, trailing separators ignored ("/a/b/" gives "b", "/" gives "").
// When `suffix` is given and the name ends with it (and is longer), it is removed.
std::string basename(std::string_view path, std::string_view suffix = {});
// Everything before the last component ("/a/b" gives "/a", "a" gives ".", "/" gives "/").
std::string dirname(std::string_view path);
// The extension of the last component without its dot ("a.tar.gz" gives "gz"); "" when it
// has none, as for ".env" or "a.".
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);
// Collapses repeated separators, "." and ".."; ".." above the root of an absolute path is
// dropped. A trailing separator is removed; an empty result is ".".
std::string normalize(std::string_view path);
// The parts joined with "/" and normalised; no parts gives ".".
std::string join(const std::vector<std::string>& parts);
// Like a sequence of `cd`: from the right, up to the first absolute part, on top of the
// working directory `cwd` when none is absolute; normalised.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);

// A standard directory by name: "temp", "home", "cache", "config", "data", "local_data",
// "runtime", or the application's own "app_cache", "app_config", "app_data",
// "app_local_data", "app_log" (below the application identifier). Not created.
Result<std::string> standard_dir(std::string_view name, std::string_view app_id,
                                 const paths::Env& env = paths::system_env());

}  // namespace velmar::path_ops
