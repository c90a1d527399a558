// velmar.yml is edited as a YamlDoc (support/yaml_doc): yaml-cpp's Node loses the difference
// between "1.0" and 1.0 on output and cannot swap-remove a key.
#include "commands/env_file_yaml.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/env_file.hpp"
#include "support/fs.hpp"
#include "support/paths.hpp"
#include "support/user_files.hpp"
#include "support/yaml_doc.hpp"

namespace velmar::commands::env_yaml {

namespace fs = std::filesystem;
using namespace yaml_doc;

namespace {

using ModelRow = std::array<const char*, 4>;  // labels, classifier, planner, conversational

ModelRow models_for(Provider p) {
  switch (p) {
    case Provider::openai:
      return {"openai:gpt-5.4-nano", "openai:gpt-5.4-mini", "openai:gpt-5.5", "openai:gpt-5.5"};
    case Provider::gemini:
      return {"google:gemini-3-flash", "google:gemini-3-flash", "google:gemini-3.1-pro-preview",
              "google:gemini-3.1-pro-preview"};
    case Provider::groq:
      return {"groq:openai/gpt-oss-20b", "groq:openai/gpt-oss-20b", "groq:openai/gpt-oss-120b",
              "groq:openai/gpt-oss-120b"};
    case Provider::anthropic:
      break;
  }
  return {};
}

void apply(Doc& d, Provider provider) {
  auto models = find_key(d, "models");
  if (provider == Provider::anthropic) {
    if (models) {
      // Swap-remove: the last pair takes the removed pair's place.
      auto& kids = d.nodes[d.root].children;
      std::size_t last = kids.size() / 2 - 1;
      kids[2 * *models] = kids[2 * last];
      kids[2 * *models + 1] = kids[2 * last + 1];
      kids.resize(2 * last);
    }
  } else {
    static constexpr std::array<const char*, 4> kRoles = {"labels", "classifier", "planner",
                                                          "conversational"};
    auto row = models_for(provider);
    std::vector<std::size_t> pairs;
    for (std::size_t i = 0; i < kRoles.size(); ++i) {
      pairs.push_back(d.scalar(kRoles[i]));
      pairs.push_back(d.scalar(row[i]));
    }
    std::size_t value = d.mapping(std::move(pairs));
    if (models) {
      // The key is ours: whatever tag or quoting it had, it is written plain from now on.
      d.nodes[d.root].children[2 * *models] = d.scalar("models");
      d.nodes[d.root].children[2 * *models + 1] = value;
    } else {
      std::size_t key = d.scalar("models");
      d.nodes[d.root].children.insert(d.nodes[d.root].children.end(), {key, value});
    }
  }
  if (!find_key(d, "version")) {
    // Quoted, so that it reads back as the text 1.0 rather than a number.
    std::size_t key = d.scalar("version"), value = d.scalar("1.0", "!");
    d.nodes[d.root].children.insert(d.nodes[d.root].children.end(), {key, value});
  }
  if (!find_key(d, "workspace")) {
    std::size_t key = d.scalar("workspace");
    std::size_t value = d.mapping({d.scalar("name"), d.scalar("ketra-platform")});
    d.nodes[d.root].children.insert(d.nodes[d.root].children.end(), {key, value});
  }
}

// Only `version` "1.0" and `workspace` {name: ketra-platform}, in any order, with keys that
// read as plain text (a tagged key is something the user wrote; the file is kept).
bool is_default(const Doc& d) {
  if (d.nodes[d.root].children.size() != 4) return false;
  auto version = find_key(d, "version");
  auto workspace = find_key(d, "workspace");
  if (!version || !workspace) return false;
  const auto& kids = d.nodes[d.root].children;
  if (!is_text(d.nodes[kids[2 * *version]], "version") ||
      !is_text(d.nodes[kids[2 * *workspace]], "workspace"))
    return false;
  if (!is_text(d.nodes[kids[2 * *version + 1]], "1.0", /*plain_ok=*/false)) return false;
  const auto& ws = d.nodes[kids[2 * *workspace + 1]];
  return ws.kind == YNode::Kind::mapping && ws.children.size() == 2 &&
         is_text(d.nodes[ws.children[0]], "name") &&
         is_text(d.nodes[ws.children[1]], "ketra-platform");
}

}  // namespace

Result<void> update_velmar_yml(const fs::path& yml_path, Provider provider, std::int64_t now_secs,
                               std::ostream& notices) {
  // A link the user keeps at the name is kept: the file it resolves to is read and replaced.
  const fs::path kept = user_files::where_kept(yml_path);
  const bool via_link = kept != yml_path;
  std::optional<Doc> doc;
  // A new file gets the permissions a new file gets (0666 less the umask); a rewritten one
  // keeps the permissions the user gave it.
  mode_t mode = 0666 & ~fsx::current_umask().value_or(022);
  struct stat st {};
  if (::lstat(kept.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    // Only a regular file reached without a link is read, without blocking and within the
    // size bound; a FIFO, a device or any other link at the name is a read error.
    auto text = fsx::read_regular_file(kept, kMaxEnvFileBytes);
    if (!text) return fail("read velmar.yml at " + yml_path.string() + ": " + text.error());
    if (!paths::is_valid_utf8(*text))
      return fail("read velmar.yml at " + yml_path.string() +
                  ": stream did not contain valid UTF-8");
    mode = st.st_mode & 0777;
    doc = parse_mapping(*text);
    if (!doc) {
      // Without the backup the file below would overwrite or delete the user's only copy. An
      // earlier backup of the same second is never overwritten. Behind a link the text is
      // copied, so that the link and the file it leads to stay where the user put them.
      const auto dir = yml_path.parent_path();
      const auto first = static_cast<std::uint64_t>(now_secs);
      auto backup = via_link ? user_files::write_config_backup(*text, dir, first, mode)
                             : user_files::set_config_aside(yml_path, dir, first);
      if (!backup)
        return fail("Failed to back up malformed velmar.yml at " + yml_path.string() + ": " +
                    backup.error());
      notices << "[installer] velmar.yml at " << yml_path.string()
              << " was malformed; backed up to " << backup->string() << "\n";
    }
  }
  if (!doc) {
    doc.emplace();
    doc->root = doc->mapping({});
  }

  apply(*doc, provider);

  std::error_code ec;
  // Behind a link the defaults are written rather than the file deleted: deleting the link
  // would leave the user's file holding the old models, deleting that file would leave the
  // link dangling.
  if (is_default(*doc) && !via_link) {
    fs::remove(yml_path, ec);
    if (ec)
      return fail("Failed to remove velmar.yml at " + yml_path.string() + ": " +
                  fsx::error_text(ec));
    return {};
  }

  auto text = serialise(*doc);
  if (!text) return fail("Failed to serialise velmar.yml: " + text.error());
  fs::create_directories(yml_path.parent_path(), ec);
  if (ec) return fail("Failed to create velmar-home dir: " + fsx::error_text(ec));
  // Escapes can make the text longer than the file it came from: a file the next run could
  // not read is not written.
  if (text->size() > kMaxEnvFileBytes)
    return fail("Failed to write velmar.yml at " + yml_path.string() + ": " +
                fsx::error_text(EFBIG));
  // Replaced whole through a temporary sibling: a failed write leaves the old file as it was.
  if (auto w = fsx::replace_file(kept, *text, mode); !w)
    return fail("Failed to write velmar.yml at " + yml_path.string() + ": " + w.error());
  return {};
}

}  // namespace velmar::commands::env_yaml
