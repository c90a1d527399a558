/*
 * Turns folders of built files into a release that a static web server can serve. The arguments
 * become Options, and make_release scans the folders, reads what is published now and runs its
 * checks on both before it writes packs, indexes, archives and finally the manifest with its
 * signature. The scanned entries in each Tree are shared by these steps: digests and pack frames
 * are filled into them on the way, so the steps depend on their order. Failures travel up as texts
 * in a Result until run prints them and chooses the exit status.
 */
#include "release/release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "commands/delta_update.hpp"
#include "commands/fetch_manifest.hpp"
#include "commands/kept_version.hpp"
#include "support/file_index.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/minisign.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/user_files.hpp"

namespace velmar::release {

namespace fs = std::filesystem;
using file_index::Entry;
using file_index::Kind;

namespace {

// Printed to stderr after a usage error and to stdout ahead of the help text.
constexpr const char* kUsage =
    "usage: velmar-release SOURCE_DIR --platform PLATFORM --version V --base-url URL --out DIR\n"
    "         [--sign-key FILE | --unsigned] [--drop-other-platforms] [--format F]...\n"
    "   or: velmar-release --platform PLATFORM=DIR [--platform PLATFORM=DIR]... --version V ...";

// The raw string begins with a line break, which gives the blank line between the usage and this
// text.
constexpr const char* kHelp = R"(
Makes a release of Velmar Studio as a static web server publishes it: under DIR,
  studio/V/velmar-studio-PLATFORM-V.tar.zst (and each other --format), .index, .pack
  studio/manifest.json, and with --sign-key studio/manifest.json.minisig
Everything is checked before anything is written; nothing an installer would refuse or
misread is published.

  SOURCE_DIR              the folder holding one platform's release (with --platform PLATFORM)
  --platform PLATFORM     its platform identifier (linux-x64, linux-arm64, macos-arm, ...)
  --platform PLATFORM=DIR a platform and its folder; repeated, one run publishes the version
                          for every platform (give no SOURCE_DIR then)
  --version V             MAJOR.MINOR.PATCH, optionally -SUFFIX; it must be newer, by those
                          three numbers, than the version the manifest names now, or the same
                          version with the same files for a platform (a new platform may join
                          it)
  --base-url URL          where DIR will be served (http or https); the manifest names the
                          files under it
  --out DIR               the folder to publish into; an earlier release there is kept
  --sign-key FILE         sign the manifest with this minisign secret key (made without a
                          password: minisign -G -W); the key id is printed
  --unsigned              publish without a signature into a folder whose manifest is signed,
                          removing that signature (installers that check signatures then
                          refuse the release)
  --drop-other-platforms  leave the manifest's other platforms out when they name another
                          version (their users get no download until they are published)
  --format F              tar.zst (the default), tar.gz or zip; repeated for several, the
                          first is the one the manifest names
  -h, --help              print this help

Refused: links leaving the folder, devices, FIFOs, sockets, control characters in names,
names differing only in letter case, and names at the top of the folder that the installer
keeps for itself or the user (.env, velmar.yml, logs, uv, pids, .installed, ...).

Environment:
  SOURCE_DATE_EPOCH       every time written (archive entries, the signature's timestamp)

Exit status: 0 published, 1 refused (nothing written) or failed, 2 usage error.
)";

// Accepts text that can stand as a single part of a path and of a URL: 1 to 64 characters, with no
// slash or space. "linux-x64" passes either way; "1.4.0+2" passes only with allow_dots_plus. The
// ranges are spelled out so that the locale has no say.
bool plain_name(const std::string& s, bool allow_dots_plus) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || (allow_dots_plus && (c == '.' || c == '+'));
    if (!ok) return false;
  }
  return true;
}

// Gives "a, b" for two items and an empty text for none.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// ---- versions, as installers compare them ---------------------------------------------------

// Installers compare MAJOR.MINOR.PATCH as numbers and nothing after a '-'. A version is taken
// only in a form they read exactly so: three numbers of digits, then at most a "-SUFFIX".
using Numbers = std::array<std::uint64_t, 3>;

std::optional<Numbers> version_numbers(std::string_view v) {
  // The first dash ends the numbers, so the suffix may hold dashes and dots of its own. Without a
  // dash, substr below takes the whole text.
  const auto dash = v.find('-');
  if (dash != std::string_view::npos && dash + 1 == v.size()) return std::nullopt;
  std::string_view core = v.substr(0, dash);
  Numbers n{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const std::string_view piece = core.substr(0, dot);
    // Nine digits at most keep each number below a thousand million, so next_patch can add one
    // without overflow.
    auto number = piece.size() <= 9 ? text::decimal(piece) : std::nullopt;
    if (!number) return std::nullopt;
    n[i] = *number;
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly two dots
    core.remove_prefix(dot == std::string_view::npos ? core.size() : dot + 1);
  }
  return n;
}

// Makes the suggestion in the refusal messages: {1, 4, 9} gives "1.4.10". A suffix is not carried
// over.
std::string next_patch(const Numbers& n) {
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2] + 1);
}

// Frees the writer on every way out of write_archive. The result of the free is dropped, which is
// why a successful run closes the archive explicitly first.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One archive of the release, written to `path` from the scanned entries in their order.
Result<void> write_archive(const Options& o, const fs::path& root,
                           const std::vector<Entry>& entries, const std::string& format,
                           const fs::path& path) {
  // The archive object holds libarchive's error text, so it has to live until the messages below
  // are built from it.
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  // Each set-up step runs only if the one before it succeeded, so the single test after the open
  // reports the first failure.
  int r = ARCHIVE_OK;
  if (format == "zip") {
    r = archive_write_set_format_zip(a.get());
  } else {
    // Restricted pax writes plain ustar headers and adds extended ones only where an entry needs
    // them, such as for a very long name.
    r = archive_write_set_format_pax_restricted(a.get());
    if (r == ARCHIVE_OK && format == "tar.gz") {
      r = archive_write_add_filter_gzip(a.get());
      // A gzip header normally carries the time of compression; leaving it out lets the same input
      // give the same bytes.
      if (r == ARCHIVE_OK) r = archive_write_set_options(a.get(), "gzip:!timestamp");
    } else if (r == ARCHIVE_OK) {
      // This branch takes every format other than zip and tar.gz; parse_args lets only tar.zst
      // through besides those.
      r = archive_write_add_filter_zstd(a.get());
      if (r == ARCHIVE_OK)
        r = archive_write_set_filter_option(a.get(), "zstd", "compression-level",
                                            std::to_string(o.level).c_str());
    }
  }
  // Format and filters have to be set before the open, since libarchive builds its output chain
  // there.
  if (r == ARCHIVE_OK) r = archive_write_open_filename(a.get(), path.c_str());
  if (r != ARCHIVE_OK) return fail(path.string() + ": " + archive_error_string(a.get()));

  constexpr std::size_t kChunk = 256 * 1024;
  // One buffer serves all files; it is left uninitialised because read fills it before anything
  // uses it.
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  std::unique_ptr<archive_entry, EntryFree> ae(archive_entry_new());
  for (const Entry& e : entries) {
    const fs::path full = root / e.path;
    // Only the modification time is taken from here. Kind, mode, size and link target come from
    // the scanned entry, so the archive agrees with the index made from the same entries.
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail(e.path + ": " + fsx::error_text(errno));
    // The entry object is reused, so it is cleared first; otherwise a link target or size could
    // carry over to the next entry.
    archive_entry_clear(ae.get());
    archive_entry_set_pathname(ae.get(), e.path.c_str());
    // A given epoch replaces the file's own time, and the nanoseconds are dropped in both cases.
    archive_entry_set_mtime(ae.get(), o.epoch ? *o.epoch : st.st_mtim.tv_sec, 0);
    // Owner and group 0 keep the numbers of the building account out of the archive.
    archive_entry_set_uid(ae.get(), 0);
    archive_entry_set_gid(ae.get(), 0);
    archive_entry_set_perm(ae.get(), e.mode);
    switch (e.kind) {
      case Kind::directory:
        archive_entry_set_filetype(ae.get(), AE_IFDIR);
        break;
      case Kind::symlink:
        archive_entry_set_filetype(ae.get(), AE_IFLNK);
        archive_entry_set_symlink(ae.get(), e.target.c_str());
        break;
      case Kind::file:
        archive_entry_set_filetype(ae.get(), AE_IFREG);
        // The header goes out before the data, so this size is a promise that the read loop below
        // has to hold the file to.
        archive_entry_set_size(ae.get(), static_cast<la_int64_t>(e.size));
        break;
    }
    // Anything but ARCHIVE_OK fails, so a mere warning from libarchive stops the release too.
    if (archive_write_header(a.get(), ae.get()) != ARCHIVE_OK)
      return fail(e.path + ": " + archive_error_string(a.get()));
    if (e.kind != Kind::file) continue;
    // O_NOFOLLOW refuses a link put in the file's place since the scan, and O_NONBLOCK keeps the
    // open from hanging on a FIFO.
    fsx::Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(e.path + ": " + fsx::error_text(errno));
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
      // A signal interrupted the read before it got any data, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(e.path + ": " + fsx::error_text(errno));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Tested before the data is handed on: for a file scanned at 100 bytes, a first read of 300
      // makes total 300 and fails without writing any of it.
      if (total > e.size) return fail(e.path + ": changed while the release was made");
      // libarchive returns how many bytes it took; a smaller count means the entry would be
      // incomplete.
      if (archive_write_data(a.get(), buffer.get(), static_cast<std::size_t>(n)) != n)
        return fail(e.path + ": " + archive_error_string(a.get()));
    }
    // A file that shrank simply reaches its end early, without a read error, so the total has to
    // be compared once more.
    if (total != e.size) return fail(e.path + ": changed while the release was made");
  }
  // Closing flushes the compressor and writes the archive's end, so a full disk may show only
  // here.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return fail(path.string() + ": " + archive_error_string(a.get()));
  return {};
}

// What the manifest can say about one finished file; size is in bytes.
struct Published {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// Describes the file as it lies on disk under its final name, so it is called after settle or
// replace_file. The base URL must already end in '/', as parse_args ensures, and rel must name the
// same file below the output folder as path does.
Result<Published> published(const Options& o, const fs::path& path, const std::string& rel) {
  fsx::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return fail(path.string() + ": " + fsx::error_text(errno));
  auto digest = sha256::of_fd(fd.get());
  if (!digest) return fail(path.string() + ": " + digest.error());
  return Published{o.base_url + rel, *digest, static_cast<std::uint64_t>(st.st_size)};
}

// Written beside its final name and renamed over it, so a server never serves half a file.
fs::path temp_beside(const fs::path& p) {
  // "a.zip" becomes ".a.zip.tmp" in the same folder, hence normally on the same file system, which
  // rename requires.
  return p.parent_path() / ("." + p.filename().string() + ".tmp");
}

// The mode is set first, because the umask may have narrowed it and the file should be readable by
// the server from the moment it has its final name. The rename replaces an older file of that name
// in one step.
Result<void> settle(const fs::path& tmp, const fs::path& final_path) {
  if (::chmod(tmp.c_str(), 0644) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0)
    return fail(final_path.string() + ": " + fsx::error_text(errno));
  return {};
}

// ---- the release's own trees ----------------------------------------------------------------

// The names at the top of a tree that the installer keeps for itself or the user: a release
// holding one would replace the user's key or settings on update, or the installer's records.
std::vector<std::string> reserved_names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    // Only the top level counts: ".env" there is refused, while "docs/.env" passes.
    if (e.path.find('/') != std::string::npos) continue;
    if (user_files::top_level_kind(e.path) != user_files::TopLevel::any ||
        e.path == commands::kept::kRolledBackNote)
      names.push_back(e.path);
  }
  return names;
}

// One platform's folder on its way through the release. The entries keep their scan order, which
// the archives follow; check_republished may add digests to them and write_pack adds the frames.
struct Tree {
  Source source;
  std::vector<Entry> entries;
  std::string stem;  // velmar-studio-PLATFORM-VERSION
};

// Reads the folder without changing it. The source may itself be a link to a folder, since stat
// follows links.
Result<Tree> read_tree(const Source& source, const std::string& version) {
  struct stat st {};
  if (::stat(source.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(source.dir + ": not a folder");
  auto entries = file_index::scan_tree(source.dir);
  if (!entries) return fail(source.dir + ": " + entries.error());
  if (auto names = reserved_names(*entries); !names.empty()) {
    return fail(source.dir + ": names the installer keeps for itself or the user: " +
                joined(names) + " (an update would replace theirs with the release's)");
  }
  return Tree{source, std::move(*entries), "velmar-studio-" + source.platform + "-" + version};
}

// Every file's digest, read without following links; a file whose size changed since the scan
// is an error naming it.
Result<void> hash_files(const fs::path& root, std::vector<Entry>& entries) {
  for (Entry& e : entries) {
    if (e.kind != Kind::file) continue;
    // Opened with the same flags as in write_archive, for the same reasons.
    fsx::Fd fd(::open((root / e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
      return fail(e.path + ": " + fsx::error_text(errno));
    auto digest = sha256::of_fd(fd.get());
    if (!digest) return fail(e.path + ": " + digest.error());
    // A FIFO put in the file's place can open at once and read as empty, so the type is tested as
    // well as the size.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size)
      return fail(e.path + ": changed while the release was made");
    e.sha256 = *digest;
  }
  return {};
}

// Whether two listings hold the same files: where a frame lies in the pack does not count.
bool same_content(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  // Compares pair by pair, so both lists must be in the same order, and a difference in length
  // counts as a difference. The digests must have been filled in by hash_files first. A changed
  // mode alone makes the content different.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Entry& x, const Entry& y) {
    return x.path == y.path && x.kind == y.kind && x.mode == y.mode && x.size == y.size &&
           x.sha256 == y.sha256 && x.target == y.target;
  });
}

// ---- what is published already -------------------------------------------------------------

struct Current {
  std::optional<json::Doc> manifest;             // studio/manifest.json, as installers read it
  std::string version;                           // the manifest's version
  bool is_signed = false;                        // studio/manifest.json.minisig is there
  std::optional<minisign::Signature> signature;  // and readable
};

// lstat does not follow links, so a dangling link still counts as something there.
bool something_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder without a manifest gives an empty version and no document, which the checks take as
// nothing published yet. A manifest that is present but unreadable is an error, not a first
// release.
Result<Current> read_current(const fs::path& manifest_path) {
  Current p;
  const fs::path sig_path = manifest_path.string() + ".minisig";
  // Set before the signature is read: a signature file that cannot be parsed still marks the
  // folder as signed, only with no key id to name.
  p.is_signed = something_at(sig_path);
  if (p.is_signed)
    if (auto text = fsx::read_regular_file(sig_path, minisign::kMaxSignatureFile))
      if (auto sig = minisign::parse_signature(*text)) p.signature = std::move(*sig);
  if (!something_at(manifest_path)) return p;
  const std::string what = manifest_path.string() + ": not a manifest installers read: ";
  // The installer's own reader and bound, so that what it refuses is refused here too.
  auto text = fsx::read_regular_file(manifest_path, commands::ManifestLimits{}.max_body);
  if (!text) return fail(what + text.error());
  auto manifest = commands::parse_manifest(*text);
  if (!manifest) return fail(what + manifest.error());
  // The text is parsed a second time to keep the whole document. The installer's reader supplies
  // the version, while make_release builds the next manifest on this document and so keeps keys it
  // does not set itself.
  auto doc = json::parse_strict(*text);
  if (!doc) return fail(what + doc.error());
  p.manifest = std::move(*doc);
  p.version = manifest->version;
  return p;
}

// The version a platform entry's archive belongs to, read from the name this tool gives it;
// the manifest's version for a name of another form.
std::string entry_version(const std::string& platform, const json::Doc& entry,
                          const std::string& manifest_version) {
  // For platform linux-x64, a URL ending in "/velmar-studio-linux-x64-1.3.0.tar.zst" loses its
  // path, then the prefix, then the extension, leaving "1.3.0".
  const auto* url = entry.contains("url") ? &entry["url"] : nullptr;
  if (url == nullptr || !url->is_string()) return manifest_version;
  std::string_view name = url->get_ref<const std::string&>();
  // Without a slash rfind gives npos, and adding one wraps to 0, so the whole text is taken as the
  // name.
  name.remove_prefix(name.rfind('/') + 1);
  const std::string prefix = "velmar-studio-" + platform + "-";
  if (!name.starts_with(prefix)) return manifest_version;
  name.remove_prefix(prefix.size());
  // Only a known ending is cut, because the version has dots of its own.
  for (std::string_view ext : {".tar.zst", ".tar.gz", ".zip"})
    if (name.ends_with(ext)) return std::string(name.substr(0, name.size() - ext.size()));
  return manifest_version;
}

// ---- the checks -----------------------------------------------------------------------------

// Installers decide by the version alone: one they cannot tell from the current one, or a
// lower one, would never reach the machines on the current one.
Result<void> check_version(const Options& o, const Current& p) {
  // With 1.4.0 published, 1.4.1 passes, 1.3.9 is refused as lower and 1.4.0-rc.1 as the same.
  // 1.4.0 itself also passes here and is left to check_republished.
  const auto ours = version_numbers(o.version);
  if (!ours)
    return fail("--version " + o.version +
                ": installers read MAJOR.MINOR.PATCH (numbers), optionally followed by -SUFFIX");
  // Comes after the form check, so that a malformed version is refused even for a first release.
  if (!p.manifest || p.version == o.version) return {};
  const auto current = version_numbers(p.version);
  // A published version that is not of this form gives no numbers to compare with, so no order is
  // enforced.
  if (!current) return {};
  // The suggestion must lie above both versions: for ours 1.3.0 and current 1.4.2 it is 1.4.3.
  const std::string instead = "; publish " + next_patch(std::max(*ours, *current)) + " instead";
  if (*ours == *current)
    return fail(o.version + " reads as the same version as " + p.version +
                ", published now: machines on " + p.version + " would stay \"up to date\"" +
                instead);
  // Arrays compare element by element from the left, so {1, 10, 0} is above {1, 9, 5}.
  if (*ours < *current)
    return fail(o.version + " is lower than " + p.version +
                ", published now: installers never go down to it" + instead);
  return {};
}

// A version published with other files would leave the machines already on it with those
// files for ever, "up to date". The same files may be published again (another format, the
// same release once more).
Result<void> check_republished(const Options& o, const Current& p, Tree& tree) {
  // Looks for signs of an earlier publication in two places: files in the version's folder, which
  // may be there without the manifest naming them, and the platform's entry in the manifest. If
  // there are none, the check passes without reading any file's content.
  const fs::path vdir = fs::path(o.out) / "studio" / o.version;
  bool published = false;
  for (const char* ext : {".index", ".pack", ".tar.zst", ".tar.gz", ".zip"})
    published = published || something_at(vdir / (tree.stem + ext));
  if (p.manifest && p.manifest->contains("platforms")) {
    const auto& platforms = (*p.manifest)["platforms"];
    if (auto it = platforms.find(tree.source.platform); it != platforms.end())
      published = published || entry_version(tree.source.platform, *it, p.version) == o.version;
  }
  if (!published) return {};
  // Dereferenced without a test because check_version has already accepted this version;
  // make_release has to keep that order.
  const Numbers n = *version_numbers(o.version);
  const std::string refused = o.version + " is already published for " + tree.source.platform;
  const std::string instead = "; publish " + next_patch(n) + " instead";
  const fs::path index_path = vdir / (tree.stem + ".index");
  // The published index is the record the new files are compared with. If it cannot be read or
  // decoded, nothing shows that the files are the same, and the release is refused.
  auto index = fsx::read_regular_file(index_path, commands::DeltaLimits{}.max_index_size);
  if (!index)
    return fail(refused + " and its files cannot be compared (" + index_path.string() + ": " +
                index.error() + ")" + instead);
  auto before = file_index::decode(*index, UINT64_MAX);
  if (!before)
    return fail(refused + " and its files cannot be compared (" + index_path.string() + ": " +
                before.error() + ")" + instead);
  // Hashing reads the whole tree, so it waits until a comparison is really needed.
  if (auto hashed = hash_files(tree.source.dir, tree.entries); !hashed)
    return fail(tree.source.dir + ": " + hashed.error());
  if (!same_content(*before, tree.entries))
    return fail(refused + " with other files: machines on " + o.version +
                " would keep those, \"up to date\"" + instead);
  return {};
}

// A manifest names one version: each platform's entry must be of it. Entries of platforms not
// published now that name another version are refused, or dropped when asked: the platform
// and the version each names.
using Behind = std::vector<std::pair<std::string, std::string>>;
// Suppose the manifest names 1.3.0 for linux-x64 and macos-arm, and this run publishes 1.4.0 for
// linux-x64 alone. macos-arm is then behind, and the run is refused; with --drop-other-platforms
// it is returned instead, for make_release to erase.
Result<Behind> other_platforms(const Options& o, const Current& p) {
  Behind behind;
  if (!p.manifest || !p.manifest->contains("platforms")) return behind;
  for (const auto& [platform, entry] : (*p.manifest)["platforms"].items()) {
    // Platforms of this run get a new entry, so the version their old one names does not matter.
    if (std::any_of(o.sources.begin(), o.sources.end(),
                    [&](const Source& s) { return s.platform == platform; }))
      continue;
    const std::string version = entry_version(platform, entry, p.version);
    if (version != o.version) behind.emplace_back(platform, version);
  }
  if (behind.empty() || o.drop_other_platforms) return behind;
  std::vector<std::string> named;
  for (const auto& [platform, version] : behind) named.push_back(platform + " (" + version + ")");
  return fail("the manifest's other platforms name other versions: " + joined(named) +
              "; a manifest's platforms all belong to its one version: publish " + o.version +
              " for each in this run (--platform PLATFORM=DIR for each), or leave them out "
              "with --drop-other-platforms");
}

// No key means an unsigned release. The timestamp is in seconds since 1970 and is used only when
// there is a key.
struct Signing {
  std::optional<minisign::SecretKey> key;
  std::int64_t timestamp = 0;
};

// A signed folder stays signed unless asked otherwise: a manifest left with the signature of
// the one before it would be refused by every installer that checks signatures. A signing
// time before the current one would be refused by every installer that took that one.
Result<Signing> check_signing(const Options& o, const Current& p) {
  Signing s;
  s.timestamp = o.epoch ? *o.epoch
                        : std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  if (!o.sign_key) {
    // The folder counts as signed even if its signature could not be read; the message then leaves
    // the key id out.
    if (p.is_signed && !o.unsigned_on_purpose)
      return fail("the manifest in " + o.out + " is signed" +
                  (p.signature ? " (key " + minisign::key_id_text(p.signature->key_id) + ")"
                               : std::string()) +
                  ": give --sign-key to sign this release too, or --unsigned to publish it "
                  "unsigned and remove that signature");
    return s;
  }
  // The key is read and parsed during the checks, so that a wrong file is reported before anything
  // is published.
  auto key_text = fsx::read_regular_file(*o.sign_key, minisign::kMaxSignatureFile);
  if (!key_text) return fail(*o.sign_key + ": " + key_text.error());
  auto key = minisign::parse_secret_key(*key_text);
  if (!key) return fail(*o.sign_key + ": " + key.error());
  s.key = *key;
  // An equal time passes: with 1000 published, 1000 is accepted and 999 refused. The sign is
  // tested before the cast, since a negative time would turn into a huge unsigned number.
  if (p.signature)
    if (auto was = commands::read_trusted_comment(p.signature->trusted_comment);
        was && s.timestamp >= 0 && static_cast<std::uint64_t>(s.timestamp) < was->timestamp)
      return fail("the signing time " + std::to_string(s.timestamp) +
                  " is earlier than that of the manifest published now (" +
                  std::to_string(was->timestamp) +
                  "): installers that took that one would refuse this one (is SOURCE_DATE_EPOCH "
                  "older than the last release?)");
  return s;
}

// ---- writing --------------------------------------------------------------------------------

struct Written {
  // archive describes the first format only; archives in further formats are written but not named
  // in the manifest.
  Published archive, index, pack;
};

// One platform's files: the pack first (it fills in every file's frame for the index), then
// the index and the archives, each written beside its name and renamed over it.
Result<Written> write_tree(const Options& o, Tree& tree) {
  // rel_dir is the URL side and vdir the disk side of the same folder; they have to change
  // together.
  const std::string rel_dir = "studio/" + o.version + "/";
  const fs::path vdir = fs::path(o.out) / "studio" / o.version;
  const fs::path root = tree.source.dir;
  std::error_code ec;
  fs::create_directories(vdir, ec);
  if (ec) return fail(vdir.string() + ": " + fsx::error_text(ec));

  const fs::path pack = vdir / (tree.stem + ".pack");
  {
    const fs::path tmp = temp_beside(pack);
    // O_TRUNC takes over a temporary file left by an earlier run, and O_NOFOLLOW refuses a link
    // under that name.
    fsx::Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(tmp.string() + ": " + fsx::error_text(errno));
    // This changes tree.entries, so the index must not be encoded before it.
    if (auto ok = file_index::write_pack(root, tree.entries, fd.get(), o.level); !ok)
      return fail(ok.error());
    // The data is forced to disk before the rename, so that a crash cannot leave the final name on
    // a file whose content was never stored.
    if (::fsync(fd.get()) != 0) return fail(tmp.string() + ": " + fsx::error_text(errno));
    if (auto ok = settle(tmp, pack); !ok) return fail(ok.error());
  }
  const fs::path index = vdir / (tree.stem + ".index");
  {
    auto bytes = file_index::encode(tree.entries);
    if (!bytes) return fail(bytes.error());
    if (auto ok = fsx::replace_file(index, *bytes, 0644); !ok)
      return fail(index.string() + ": " + ok.error());
  }
  std::optional<Published> first_archive;
  for (const std::string& format : o.formats) {
    const fs::path path = vdir / (tree.stem + "." + format);
    // libarchive opens this path by name, so anything left there by an earlier run is removed
    // first and the archive starts as a new file.
    const fs::path tmp = temp_beside(path);
    (void)::unlink(tmp.c_str());
    if (auto ok = write_archive(o, root, tree.entries, format, tmp); !ok) {
      (void)::unlink(tmp.c_str());
      // The half-written archive has been removed by now; the error text was stored beforehand.
      return fail(ok.error());
    }
    if (auto ok = settle(tmp, path); !ok) return fail(ok.error());
    // The archive is read back from its final place, so the digest describes what the server will
    // send.
    auto p = published(o, path, rel_dir + tree.stem + "." + format);
    if (!p) return fail(p.error());
    if (!first_archive) first_archive = *p;
  }
  auto index_pub = published(o, index, rel_dir + tree.stem + ".index");
  if (!index_pub) return fail(index_pub.error());
  auto pack_pub = published(o, pack, rel_dir + tree.stem + ".pack");
  if (!pack_pub) return fail(pack_pub.error());
  // first_archive is set because parse_args leaves at least one format in the list.
  return Written{*first_archive, *index_pub, *pack_pub};
}

}  // namespace

// Collects everything in one pass and judges combinations afterwards, so options may come in any
// order. The epoch is handed in by run, which keeps this function free of the environment. The
// program name at index 0 is skipped.
Result<Options> parse_args(const std::vector<std::string>& args,
                           std::optional<std::int64_t> epoch) {
  Options o;
  o.epoch = epoch;
  std::vector<std::string> dirs, platforms;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value, whatever it looks like, and moves i past it so that
    // the loop does not read it again.
    auto value = [&](std::string& into) -> Result<void> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      into = args[++i];
      return {};
    };
    // Starts as success, so options without a value pass the test at the end of the loop body.
    Result<void> ok;
    if (a == "--version") {
      ok = value(o.version);
    } else if (a == "--platform") {
      std::string p;
      ok = value(p);
      // Split at the first '=', so "linux-x64=/build/a=b" gives the platform linux-x64 and the
      // folder "/build/a=b".
      if (ok && p.find('=') != std::string::npos)
        o.sources.push_back({p.substr(0, p.find('=')), p.substr(p.find('=') + 1)});
      else if (ok)
        platforms.push_back(p);
    } else if (a == "--base-url") {
      ok = value(o.base_url);
    } else if (a == "--out") {
      ok = value(o.out);
    } else if (a == "--sign-key") {
      std::string key;
      ok = value(key);
      // When the value is missing this stores an empty text, but the test after the chain returns
      // before it is used.
      o.sign_key = key;
    } else if (a == "--unsigned") {
      o.unsigned_on_purpose = true;
    } else if (a == "--drop-other-platforms") {
      o.drop_other_platforms = true;
    } else if (a == "--format") {
      std::string f;
      ok = value(f);
      if (ok && f != "tar.zst" && f != "tar.gz" && f != "zip") return fail("unknown format: " + f);
      // A repeated format is ignored; the order of first mention stays, as the first one goes into
      // the manifest.
      if (ok && std::find(o.formats.begin(), o.formats.end(), f) == o.formats.end())
        o.formats.push_back(f);
    } else if (a.starts_with("-")) {
      return fail("unknown option: " + a);
    } else {
      dirs.push_back(a);
    }
    if (!ok) return fail(ok.error());
  }
  const std::string several = " (for several platforms: --platform PLATFORM=DIR for each)";
  if (!o.sources.empty() && (!dirs.empty() || !platforms.empty()))
    return fail("give either SOURCE_DIR and --platform PLATFORM, or --platform PLATFORM=DIR");
  // The single-folder form becomes a list of one, so the code after this deals with one form only.
  if (o.sources.empty()) {
    if (dirs.empty()) return fail("no source folder given");
    if (dirs.size() > 1) return fail("more than one source folder: " + dirs[1] + several);
    if (platforms.empty()) return fail("--platform is required");
    if (platforms.size() > 1) return fail("more than one --platform" + several);
    o.sources.push_back({platforms.front(), dirs.front()});
  }
  std::set<std::string> seen;
  for (const Source& s : o.sources) {
    // The platform becomes part of file names and a key in the manifest, so dots are not allowed
    // in it.
    if (!plain_name(s.platform, false))
      return fail("--platform " + s.platform + ": letters, digits, '-', '_' only");
    if (s.dir.empty()) return fail("--platform " + s.platform + "=: no folder given");
    // Two folders for one platform would write to the same file names.
    if (!seen.insert(s.platform).second) return fail("--platform " + s.platform + " given twice");
  }
  // An option given with an empty value counts as missing.
  for (auto [name, v] :
       {std::pair{"--version", &o.version}, {"--base-url", &o.base_url}, {"--out", &o.out}})
    if (v->empty()) return fail(std::string(name) + " is required");
  // The version names a folder, so this keeps slashes and ".." out of the path; its numbers are
  // checked later by check_version.
  if (!plain_name(o.version, true)) return fail("--version: letters, digits, '.', '+', '-' only");
  if (!o.base_url.starts_with("https://") && !o.base_url.starts_with("http://"))
    return fail("--base-url: an http or https URL");
  // Where char is signed, bytes from 0x80 up are negative and caught by the first comparison;
  // where it is unsigned, the second one catches them.
  if (std::any_of(o.base_url.begin(), o.base_url.end(),
                  [](char c) { return c <= ' ' || c >= 0x7f; }))
    return fail("--base-url: printable ASCII without spaces (percent-encode the rest)");
  // The URLs are made by joining texts, so the slash has to be here.
  if (!o.base_url.ends_with('/')) o.base_url += '/';
  if (o.sign_key && o.unsigned_on_purpose)
    return fail("--sign-key and --unsigned cannot be used together");
  // Added only when no format was named, so --format zip gives a zip and nothing else.
  if (o.formats.empty()) o.formats.push_back("tar.zst");
  return o;
}

// Any failure ends the run at once. One that comes while the platform files are being written
// leaves the earlier manifest and its signature in place.
Result<Outcome> make_release(const Options& o) {
  // Every input first: a refusal leaves the folder as it was.
  std::vector<Tree> trees;
  for (const Source& source : o.sources) {
    auto tree = read_tree(source, o.version);
    if (!tree) return fail(tree.error());
    trees.push_back(std::move(*tree));
  }
  const fs::path manifest_path = fs::path(o.out) / "studio" / "manifest.json";
  auto current = read_current(manifest_path);
  if (!current) return fail(current.error());
  // Has to come before check_republished, which relies on the version being well formed.
  if (auto ok = check_version(o, *current); !ok) return fail(ok.error());
  auto dropped = other_platforms(o, *current);
  if (!dropped) return fail(dropped.error());
  for (Tree& tree : trees)
    if (auto ok = check_republished(o, *current, tree); !ok) return fail(ok.error());
  auto signing = check_signing(o, *current);
  if (!signing) return fail(signing.error());

  // Then the files, the manifest last, so that it never names a file that is not there yet.
  json::Doc manifest = current->manifest.value_or(json::Doc::object());
  // The earlier document is the base, so platforms already at this version and keys not set here
  // stay as they are.
  manifest["version"] = o.version;
  // Taken after the version is set, since adding a key to the manifest may move its values. If
  // "platforms" is missing, this creates it as null and the first assignment below turns it into
  // an object.
  json::Doc& entries = manifest["platforms"];
  Outcome outcome;
  for (const auto& [platform, version] : *dropped) {
    entries.erase(platform);
    outcome.dropped.push_back(platform + " (" + version + ")");
  }
  for (Tree& tree : trees) {
    auto w = write_tree(o, tree);
    if (!w) return fail(w.error());
    // The platform's old entry is replaced as a whole; none of its earlier keys remain.
    entries[tree.source.platform] = {
        {"url", w->archive.url},
        {"sha256", w->archive.sha256},
        {"size", w->archive.size},
        {"index", {{"url", w->index.url}, {"sha256", w->index.sha256}, {"size", w->index.size}}},
        {"pack", {{"url", w->pack.url}, {"size", w->pack.size}}},
    };
  }
  // Fixed once as text, because the signature covers exact bytes: the same string is signed and
  // written.
  const std::string manifest_text = manifest.dump(2) + "\n";

  std::optional<std::string> signature;
  // Signing comes before the manifest is replaced, so a failure here leaves the earlier pair
  // untouched.
  if (signing->key) {
    // The timestamp in the trusted comment is what check_signing compares with on the next run.
    auto sig =
        minisign::sign(*signing->key, manifest_text, "signature from velmar-release secret key",
                       "timestamp:" + std::to_string(signing->timestamp) + "\tfile:manifest.json");
    if (!sig) return fail(sig.error());
    signature = *sig;
    outcome.signed_with = minisign::key_id_text(signing->key->id);
    // A change of key is not refused, only reported by run.
    if (current->signature && current->signature->key_id != signing->key->id)
      outcome.earlier_key = minisign::key_id_text(current->signature->key_id);
  }
  if (auto ok = fsx::replace_file(manifest_path, manifest_text, 0644); !ok)
    return fail(manifest_path.string() + ": " + ok.error());
  const fs::path sig_path = manifest_path.string() + ".minisig";
  if (signature) {
    if (auto ok = fsx::replace_file(sig_path, *signature, 0644); !ok)
      return fail(sig_path.string() + ": " + ok.error());
  } else if (current->is_signed) {
    // Asked for with --unsigned: the earlier manifest's signature would no longer match.
    if (::unlink(sig_path.c_str()) != 0 && errno != ENOENT)
      return fail(sig_path.string() + ": " + fsx::error_text(errno));
    // Also reached when the signature file had already gone by the time of the unlink.
    outcome.removed_signature = true;
  }
  return outcome;
}

namespace {

// Messages name the user's files and folders: shown as text, never as terminal controls.
void say(std::FILE* to, const std::string& line) {
  // The text is passed as an argument, not as the format, so a '%' in a file name is printed as it
  // is.
  std::fprintf(to, "velmar-release: %s\n", text::escape_controls(line).c_str());
}

}  // namespace

// Returns 2 for a bad environment value or command line, 1 when the release was refused or failed,
// and 0 once it is published or help was shown.
int run(const std::vector<std::string>& args) {
  std::optional<std::int64_t> epoch;
  // A variable that is set but empty counts as not set.
  if (const char* sde = std::getenv("SOURCE_DATE_EPOCH"); sde && *sde) {
    // The upper bound keeps the cast to a signed number in range.
    auto v = text::decimal(sde, INT64_MAX);
    if (!v) {
      say(stderr, "SOURCE_DATE_EPOCH is not a number of seconds");
      return 2;
    }
    epoch = static_cast<std::int64_t>(*v);
  }
  // Looked for before parsing, so help is shown even when the other arguments are wrong or
  // incomplete.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", kUsage, kHelp);
      return 0;
    }
  auto options = parse_args(args, epoch);
  if (!options) {
    say(stderr, options.error());
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  auto made = make_release(*options);
  if (!made) {
    say(stderr, made.error());
    return 1;
  }
  std::vector<std::string> platforms;
  for (const Source& s : options->sources) platforms.push_back(s.platform);
  // An empty signed_with means that no signature was made.
  say(stdout,
      "published " + options->version + " for " + joined(platforms) + " in " + options->out + ", " +
          (made->signed_with.empty() ? "unsigned" : "signed with key " + made->signed_with));
  // Set only when the earlier signature was readable and came from a different key.
  if (made->earlier_key)
    say(stdout, "the manifest before was signed with key " + *made->earlier_key);
  if (made->removed_signature) say(stdout, "removed the signature of the manifest before");
  if (!made->dropped.empty()) say(stdout, "left out of the manifest: " + joined(made->dropped));
  return 0;
}

}  // namespace velmar::release
