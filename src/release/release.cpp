#include "release/release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/file_index.hpp"
#include "support/fs.hpp"
#include "support/minisign.hpp"
#include "support/sha256.hpp"

namespace velmar::release {

namespace fs = std::filesystem;
using file_index::Entry;
using file_index::Kind;

namespace {

constexpr const char* kUsage =
    "usage: velmar-release SOURCE_DIR --version V --platform P --base-url URL --out DIR "
    "[--sign-key FILE] [--format tar.zst|tar.gz|zip]...";

bool plain_name(const std::string& s, bool allow_dots_plus) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || (allow_dots_plus && (c == '.' || c == '+'));
    if (!ok) return false;
  }
  return true;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One archive of the release, written to `path` from the scanned entries in their order.
Result<void> write_archive(const Options& o, const std::vector<Entry>& entries,
                           const std::string& format, const fs::path& path) {
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  int r = ARCHIVE_OK;
  if (format == "zip") {
    r = archive_write_set_format_zip(a.get());
  } else {
    r = archive_write_set_format_pax_restricted(a.get());
    if (r == ARCHIVE_OK && format == "tar.gz") {
      r = archive_write_add_filter_gzip(a.get());
      if (r == ARCHIVE_OK) r = archive_write_set_options(a.get(), "gzip:!timestamp");
    } else if (r == ARCHIVE_OK) {
      r = archive_write_add_filter_zstd(a.get());
      if (r == ARCHIVE_OK)
        r = archive_write_set_filter_option(a.get(), "zstd", "compression-level",
                                            std::to_string(o.level).c_str());
    }
  }
  if (r == ARCHIVE_OK) r = archive_write_open_filename(a.get(), path.c_str());
  if (r != ARCHIVE_OK) return fail(path.string() + ": " + archive_error_string(a.get()));

  constexpr std::size_t kChunk = 256 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  std::unique_ptr<archive_entry, EntryFree> ae(archive_entry_new());
  for (const Entry& e : entries) {
    const fs::path full = fs::path(o.source) / e.path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail(e.path + ": " + fsx::error_text(errno));
    archive_entry_clear(ae.get());
    archive_entry_set_pathname(ae.get(), e.path.c_str());
    archive_entry_set_mtime(ae.get(), o.epoch ? *o.epoch : st.st_mtim.tv_sec, 0);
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
        archive_entry_set_size(ae.get(), static_cast<la_int64_t>(e.size));
        break;
    }
    if (archive_write_header(a.get(), ae.get()) != ARCHIVE_OK)
      return fail(e.path + ": " + archive_error_string(a.get()));
    if (e.kind != Kind::file) continue;
    fsx::Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(e.path + ": " + fsx::error_text(errno));
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(e.path + ": " + fsx::error_text(errno));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > e.size) return fail(e.path + ": changed while the release was made");
      if (archive_write_data(a.get(), buffer.get(), static_cast<std::size_t>(n)) != n)
        return fail(e.path + ": " + archive_error_string(a.get()));
    }
    if (total != e.size) return fail(e.path + ": changed while the release was made");
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return fail(path.string() + ": " + archive_error_string(a.get()));
  return {};
}

struct Published {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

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
  return p.parent_path() / ("." + p.filename().string() + ".tmp");
}

Result<void> settle(const fs::path& tmp, const fs::path& final_path) {
  if (::chmod(tmp.c_str(), 0644) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0)
    return fail(final_path.string() + ": " + fsx::error_text(errno));
  return {};
}

}  // namespace

Result<Options> parse_args(const std::vector<std::string>& args,
                           std::optional<std::int64_t> epoch) {
  Options o;
  o.epoch = epoch;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) -> Result<void> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      into = args[++i];
      return {};
    };
    Result<void> ok;
    if (a == "--version") {
      ok = value(o.version);
    } else if (a == "--platform") {
      ok = value(o.platform);
    } else if (a == "--base-url") {
      ok = value(o.base_url);
    } else if (a == "--out") {
      ok = value(o.out);
    } else if (a == "--sign-key") {
      std::string key;
      ok = value(key);
      o.sign_key = key;
    } else if (a == "--format") {
      std::string f;
      ok = value(f);
      if (ok && f != "tar.zst" && f != "tar.gz" && f != "zip") return fail("unknown format: " + f);
      if (ok && std::find(o.formats.begin(), o.formats.end(), f) == o.formats.end())
        o.formats.push_back(f);
    } else if (a.starts_with("-")) {
      return fail("unknown option: " + a);
    } else if (o.source.empty()) {
      o.source = a;
    } else {
      return fail("more than one source folder: " + a);
    }
    if (!ok) return fail(ok.error());
  }
  if (o.source.empty()) return fail("no source folder given");
  for (auto [name, v] : {std::pair{"--version", &o.version},
                         {"--platform", &o.platform},
                         {"--base-url", &o.base_url},
                         {"--out", &o.out}})
    if (v->empty()) return fail(std::string(name) + " is required");
  if (!plain_name(o.version, true)) return fail("--version: letters, digits, '.', '+', '-' only");
  if (!plain_name(o.platform, false)) return fail("--platform: letters, digits, '-', '_' only");
  if (!o.base_url.starts_with("https://") && !o.base_url.starts_with("http://"))
    return fail("--base-url: an http or https URL");
  if (!o.base_url.ends_with('/')) o.base_url += '/';
  if (o.formats.empty()) o.formats.push_back("tar.zst");
  return o;
}

Result<void> make_release(const Options& o) {
  struct stat st {};
  if (::stat(o.source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(o.source + ": not a folder");
  auto entries = file_index::scan_tree(o.source);
  if (!entries) return fail(entries.error());

  const std::string stem = "velmar-studio-" + o.platform + "-" + o.version;
  const std::string rel_dir = "studio/" + o.version + "/";
  const fs::path vdir = fs::path(o.out) / "studio" / o.version;
  std::error_code ec;
  fs::create_directories(vdir, ec);
  if (ec) return fail(vdir.string() + ": " + fsx::error_text(ec));

  // The pack first: it fills in every file's digest and frame for the index.
  const fs::path pack = vdir / (stem + ".pack");
  {
    const fs::path tmp = temp_beside(pack);
    fsx::Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(tmp.string() + ": " + fsx::error_text(errno));
    if (auto ok = file_index::write_pack(o.source, *entries, fd.get(), o.level); !ok)
      return fail(ok.error());
    if (::fsync(fd.get()) != 0) return fail(tmp.string() + ": " + fsx::error_text(errno));
    if (auto ok = settle(tmp, pack); !ok) return ok;
  }
  const fs::path index = vdir / (stem + ".index");
  {
    auto bytes = file_index::encode(*entries);
    if (!bytes) return fail(bytes.error());
    if (auto ok = fsx::replace_file(index, *bytes, 0644); !ok)
      return fail(index.string() + ": " + ok.error());
  }
  std::vector<Published> archives;
  for (const std::string& format : o.formats) {
    const fs::path path = vdir / (stem + "." + format);
    const fs::path tmp = temp_beside(path);
    (void)::unlink(tmp.c_str());
    if (auto ok = write_archive(o, *entries, format, tmp); !ok) {
      (void)::unlink(tmp.c_str());
      return ok;
    }
    if (auto ok = settle(tmp, path); !ok) return ok;
    auto p = published(o, path, rel_dir + stem + "." + format);
    if (!p) return fail(p.error());
    archives.push_back(*p);
  }
  auto index_pub = published(o, index, rel_dir + stem + ".index");
  auto pack_pub = published(o, pack, rel_dir + stem + ".pack");
  if (!index_pub) return fail(index_pub.error());
  if (!pack_pub) return fail(pack_pub.error());

  // The manifest: this platform's entry added or replaced, the others kept as they are.
  const fs::path manifest_path = fs::path(o.out) / "studio" / "manifest.json";
  nlohmann::json manifest = nlohmann::json::object();
  if (fs::exists(fs::symlink_status(manifest_path))) {
    auto text = fsx::read_regular_file(manifest_path, 1 << 20);
    if (!text) return fail(manifest_path.string() + ": " + text.error());
    manifest = nlohmann::json::parse(*text, nullptr, false);
    if (!manifest.is_object() ||
        (manifest.contains("platforms") && !manifest["platforms"].is_object()))
      return fail(manifest_path.string() + ": not a release manifest");
  }
  manifest["version"] = o.version;
  manifest["platforms"][o.platform] = {
      {"url", archives.front().url},
      {"sha256", archives.front().sha256},
      {"size", archives.front().size},
      {"index",
       {{"url", index_pub->url}, {"sha256", index_pub->sha256}, {"size", index_pub->size}}},
      {"pack", {{"url", pack_pub->url}, {"size", pack_pub->size}}},
  };
  const std::string manifest_text = manifest.dump(2) + "\n";

  std::optional<std::string> signature;
  if (o.sign_key) {
    auto key_text = fsx::read_regular_file(*o.sign_key, minisign::kMaxSignatureFile);
    if (!key_text) return fail(*o.sign_key + ": " + key_text.error());
    auto key = minisign::parse_secret_key(*key_text);
    if (!key) return fail(*o.sign_key + ": " + key.error());
    const std::int64_t now = o.epoch ? *o.epoch
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    auto sig = minisign::sign(*key, manifest_text, "signature from velmar-release secret key",
                              "timestamp:" + std::to_string(now) + "\tfile:manifest.json");
    if (!sig) return fail(sig.error());
    signature = *sig;
  }
  if (auto ok = fsx::replace_file(manifest_path, manifest_text, 0644); !ok)
    return fail(manifest_path.string() + ": " + ok.error());
  const fs::path sig_path = manifest_path.string() + ".minisig";
  if (signature) {
    if (auto ok = fsx::replace_file(sig_path, *signature, 0644); !ok)
      return fail(sig_path.string() + ": " + ok.error());
  } else {
    // A signature of an earlier manifest would no longer match this one.
    (void)::unlink(sig_path.c_str());
  }
  return {};
}

int run(const std::vector<std::string>& args) {
  std::optional<std::int64_t> epoch;
  if (const char* sde = std::getenv("SOURCE_DATE_EPOCH"); sde && *sde) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(sde, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) {
      std::fprintf(stderr, "velmar-release: SOURCE_DATE_EPOCH is not a number of seconds\n");
      return 2;
    }
    epoch = v;
  }
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", kUsage);
      return 0;
    }
  auto options = parse_args(args, epoch);
  if (!options) {
    std::fprintf(stderr, "velmar-release: %s\n%s\n", options.error().c_str(), kUsage);
    return 2;
  }
  if (auto made = make_release(*options); !made) {
    std::fprintf(stderr, "velmar-release: %s\n", made.error().c_str());
    return 1;
  }
  std::printf("velmar-release: %s %s for %s in %s\n", "published", options->version.c_str(),
              options->platform.c_str(), options->out.c_str());
  return 0;
}

}  // namespace velmar::release
