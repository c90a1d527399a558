#include "support/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "support/env_lines.hpp"
#include "support/fs.hpp"
#include "support/yaml_doc.hpp"

namespace velmar::user_files {

namespace fs = std::filesystem;

namespace {

// A user file copied out of the previous installation is read up to this size.
constexpr std::size_t kMaxCopyBytes = 16 << 20;

// More backups than this in a row, all from the seconds after `first`, are not the user's.
constexpr int kMaxBackupTries = 1000;

std::optional<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

// The regular file of this user that the user link at `path` resolves to, as a path without
// links; none when `path` is no such link.
std::optional<fs::path> user_link_target(const fs::path& path) {
  if (std::find(kLinkable.begin(), kLinkable.end(), path.filename().string()) == kLinkable.end())
    return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  auto target = real_path(path);
  if (!target || ::lstat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return std::nullopt;
  return target;
}

// Whether the path `inner` lies inside the folder `outer` (both without links).
bool lies_in(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

std::string named(const fs::path& path, const std::string& why) {
  return path.string() + ": " + why;
}

}  // namespace

bool is_user_file(std::string_view name) {
  return std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end() ||
         name.starts_with(kConfigBackupPrefix);
}

TopLevel top_level_kind(std::string_view name) {
  // The installed marker is the installer's own record, written once the new tree is whole
  // (so that a tree without one is known to be cut short): a release never brings it.
  if (name == kRuntimeDir || name == kMarker) return TopLevel::never;
  if (std::find(kStoreDirs.begin(), kStoreDirs.end(), name) != kStoreDirs.end())
    return TopLevel::never;
  if (is_user_file(name)) return TopLevel::regular_only;
  // The installed marker's fixed temporary name, and the temporary siblings that replace a
  // user file (".env.tmp-0123456789abcdef").
  if (name == ".installed.tmp") return TopLevel::regular_only;
  if (name.starts_with('.')) {
    const auto infix = name.rfind(fsx::kReplaceTempInfix);
    if (infix != std::string_view::npos && is_user_file(name.substr(1, infix - 1)))
      return TopLevel::regular_only;
  }
  return TopLevel::any;
}

fs::path where_kept(const fs::path& path) {
  return user_link_target(path).value_or(path);
}

void remove_stale_temps(const fs::path& install) {
  for (std::string_view name : kNamed) fsx::remove_replace_temps(install, name);
  for (std::string_view name : kLinkable)
    if (auto target = user_link_target(install / name))
      fsx::remove_replace_temps(target->parent_path(), target->filename().string());
}

Result<void> carry_over_links(const fs::path& backup, const fs::path& install) {
  const auto old_home = real_path(backup);
  if (!old_home) return {};
  for (std::string_view name : kLinkable) {
    const fs::path from = backup / name, to = install / name;
    const auto target = user_link_target(from);
    if (!target) continue;
    if (lies_in(*target, *old_home)) {
      // The file goes with the previous installation: a copy takes the link's place, and the
      // extraction carries it over like any regular user file.
      struct stat st {};
      auto bytes = fsx::read_regular_file(*target, kMaxCopyBytes);
      if (!bytes || ::lstat(target->c_str(), &st) != 0)
        return fail(named(*target, bytes ? fsx::error_text(errno) : bytes.error()));
      if (auto w = fsx::replace_file(from, *bytes, st.st_mode & 0777); !w)
        return fail(named(from, w.error()));
      continue;
    }
    // Whatever the new installation has at the name wins, as for a regular user file.
    auto moved = fsx::rename_if_free(from, to);
    if (!moved) return fail(named(to, moved.error()));
    if (!*moved) continue;
    // The install directory and the backup are siblings, so a relative link resolves alike
    // from both; should it not, it is made again with the file's own path.
    if (user_link_target(to) != target) {
      std::error_code ec;
      fs::remove(to, ec);
      if (!ec) fs::create_symlink(*target, to, ec);
      if (ec) return fail(named(to, fsx::error_text(ec)));
    }
  }
  return {};
}

Result<fs::path> set_config_aside(const fs::path& from, const fs::path& dir, std::uint64_t first) {
  return fsx::rename_to_free_name(from, (dir / kConfigBackupPrefix).string(), first,
                                  kMaxBackupTries);
}

Result<fs::path> write_config_backup(std::string_view bytes, const fs::path& dir,
                                     std::uint64_t first, unsigned mode) {
  for (int i = 0; i < kMaxBackupTries; ++i) {
    const fs::path to = dir / (std::string(kConfigBackupPrefix) + std::to_string(first + i));
    fsx::Fd fd{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return fail(fsx::error_text(errno));
    }
    auto written = fsx::write_all(fd.get(), bytes);
    if (written && (::fchmod(fd.get(), mode) != 0 || ::close(fd.release()) != 0))
      written = fail(fsx::error_text(errno));
    if (!written) {
      fd.reset();
      ::unlink(to.c_str());
      return fail(written.error());
    }
    return to;
  }
  return fail(fsx::error_text(EEXIST));
}

std::optional<std::string> merge_env(std::string_view newer, std::string_view older) {
  const EnvLines have = EnvLines::parse(newer);
  const EnvLines old = EnvLines::parse(older);
  // Of a key repeated in `older`, the last entry counts, at the place of its first.
  EnvLines add;
  for (const EnvItem& e : old.items())
    if (e.key && !have.has(*e.key)) add.set(*e.key, e.text);
  if (add.items().empty()) return std::nullopt;
  std::string out(newer);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return out + add.render();
}

Result<std::optional<std::string>> merge_config(std::string_view newer, std::string_view older) {
  auto n = yaml_doc::parse_mapping(std::string(newer));
  auto o = yaml_doc::parse_mapping(std::string(older));
  if (!n || !o) return fail("the document is not one mapping");
  // The older document's nodes join the newer one's, shifted past them; only the pairs whose
  // key the newer document lacks are hung under its root.
  const std::size_t shift = n->nodes.size();
  for (yaml_doc::YNode node : o->nodes) {
    for (auto& child : node.children) child += shift;
    n->nodes.push_back(std::move(node));
  }
  const auto& old_pairs = o->nodes[o->root].children;
  bool added = false;
  for (std::size_t i = 0; i + 1 < old_pairs.size(); i += 2) {
    const yaml_doc::YNode& key = o->nodes[old_pairs[i]];
    if (key.kind == yaml_doc::YNode::Kind::scalar && yaml_doc::find_key(*n, key.text)) continue;
    n->nodes[n->root].children.push_back(old_pairs[i] + shift);
    n->nodes[n->root].children.push_back(old_pairs[i + 1] + shift);
    added = true;
  }
  if (!added) return std::optional<std::string>{};
  auto text = yaml_doc::serialise(*n);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace velmar::user_files
