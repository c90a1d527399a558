#include "commands/delta_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "commands/extract_backup.hpp"
#include "support/call_notes.hpp"
#include "support/fs.hpp"
#include "support/overload.hpp"
#include "support/sha256.hpp"
#include "support/user_files.hpp"

namespace velmar::commands {

namespace fs = std::filesystem;
using file_index::Entry;
using file_index::Kind;
using Clock = std::chrono::steady_clock;

void to_json(Json& j, const DeltaEvent& event) {
  std::visit(Overload{
                 [&](const DeltaPlanned& e) {
                   j = Json{{"type", "plan"},
                            {"fetch_bytes", e.fetch_bytes},
                            {"full_bytes", e.full_bytes},
                            {"files_fetched", e.files_fetched},
                            {"files_copied", e.files_copied},
                            {"files_hashed", e.files_hashed},
                            {"bytes_hashed", e.bytes_hashed},
                            {"hash_ms", e.hash_ms}};
                 },
                 [&](const DeltaProgress& e) {
                   j = Json{{"type", "progress"},
                            {"downloaded", e.downloaded},
                            {"total", e.total},
                            {"full", e.full},
                            {"bytes_per_sec", e.bytes_per_sec}};
                 },
                 [&](const DownloadRetrying& e) { to_json(j, e); },
             },
             event);
}

void to_json(Json& j, const DeltaOutcome& o) {
  j = Json{{"staged", o.staged ? Json(*o.staged) : Json(nullptr)},
           {"fallback", o.fallback},
           {"fetched", o.fetched},
           {"full", o.full}};
}

std::string delta_staging_dir(const std::string& install_dir) {
  // Beside the folder the installation is in, also when the install directory is the user's
  // link to a folder elsewhere: the tree is renamed into that folder's place, and a rename
  // cannot cross file systems.
  return backup::resolve_install(install_dir).string() + ".next";
}

namespace {

constexpr const char* kCancelled = "download cancelled";

// Ends a delta update in favour of the full archive; carries the reason.
struct GiveUp {
  std::string reason;
};

// One attempt's end: done, a failure worth another attempt, or a reason to take the full
// archive.
struct Attempt {
  enum Kind { done, retry, give_up } kind = done;
  std::string error;
  std::optional<std::uint64_t> retry_after;
};

class Run {
 public:
  Run(const DeltaSource& src, const DeltaOptions& o,
      const std::function<void(const DeltaEvent&)>& on_event)
      : src_(src), o_(o), on_event_(on_event) {}

  void send(const DeltaEvent& e) {
    std::lock_guard lock(event_mutex_);
    if (on_event_) on_event_(e);
  }

  // Same rules as the download: kDownloadRetries more attempts after growing pauses, a
  // Retry-After stretching a pause up to the cap. Returns a reason to give up, or none.
  std::optional<std::string> with_retries(const std::function<Attempt()>& once) {
    const DownloadLimits& l = o_.limits.download;
    for (std::uint32_t attempt = 0;; ++attempt) {
      if (o_.stop.stop_requested() || failed_) return std::string(kCancelled);
      Attempt a = once();
      if (a.kind == Attempt::done) return std::nullopt;
      if (a.kind == Attempt::give_up) return a.error;
      if (attempt >= kDownloadRetries) return "network: " + a.error;
      std::uint64_t delay = kRetryDelaysSecs[attempt];
      if (a.retry_after) delay = std::max(delay, std::min(*a.retry_after, l.retry_after_cap_secs));
      send(DownloadRetrying{attempt + 1, kDownloadRetries, delay, a.error});
      retry_pause(l, l.pause_unit * static_cast<long>(delay), o_.stop);
    }
  }

  http::Request request(const std::string& url, std::optional<std::string> range) const {
    return {.url = url,
            .range = std::move(range),
            .stall_limit = o_.limits.download.stall,
            .deadline = Clock::now() + o_.limits.download.attempt,
            .stop = o_.stop};
  }

  Result<http::Client> client() const {
    return http::Client::build({.roots_pem = o_.roots_pem, .env = o_.env});
  }

  // An ending that is not `completed`, as an attempt.
  static Attempt failed_attempt(const http::Ending& end) {
    switch (end.outcome) {
      case http::Outcome::stalled:
        return {Attempt::retry, "stalled: no data received"};
      case http::Outcome::expired:
        return {Attempt::retry, "timed out"};
      case http::Outcome::cancelled:
        return {Attempt::give_up, kCancelled};
      default:
        return {Attempt::retry, end.error.empty() ? "transfer failed" : end.error};
    }
  }

  void count(std::uint64_t n) {
    const auto done = fetched_.fetch_add(n) + n;
    const auto now = Clock::now();
    std::lock_guard lock(progress_mutex_);
    if (reported_ && now - last_report_ < o_.limits.download.progress_interval) return;
    report(done, now);
  }
  // The progress as it stands, at once: the plan has just named what is fetched.
  void report_now() {
    std::lock_guard lock(progress_mutex_);
    report(fetched_.load(), Clock::now());
  }
  void report(std::uint64_t done, Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - started_).count();
    const auto rate = secs > 0 ? static_cast<std::uint64_t>(done / secs) : 0;
    reported_ = true;
    last_report_ = now;
    send(DeltaProgress{done, total_.load(), src_.archive_size, rate});
  }
  void report_final() { send(DeltaProgress{fetched_.load(), total_.load(), src_.archive_size, 0}); }

  const DeltaSource& src_;
  const DeltaOptions& o_;
  const std::function<void(const DeltaEvent&)>& on_event_;
  std::mutex event_mutex_;
  std::mutex progress_mutex_;
  std::atomic<std::uint64_t> fetched_{0};
  // What the update fetches: unknown (0) until the plan, then grown by files whose copy
  // failed its check.
  std::atomic<std::uint64_t> total_{0};
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_report_;
  bool reported_ = false;
  std::atomic<bool> failed_{false};
};

// ---- the index ------------------------------------------------------------------------------

std::variant<std::vector<Entry>, GiveUp> fetch_index(Run& run) {
  const DeltaSource& s = run.src_;
  if (s.index_size == 0 || s.index_size > run.o_.limits.max_index_size)
    return GiveUp{"the index is larger than the limit"};
  auto client = run.client();
  if (!client) return GiveUp{client.error()};
  std::string body;
  auto reason = run.with_retries([&]() -> Attempt {
    body.clear();
    Attempt verdict;
    auto end = client->get(
        run.request(s.index_url, std::nullopt),
        [&](const http::Head& h) {
          if (h.status != 200) {
            verdict = {Attempt::retry, "index: " + http::status_text(h.status)};
            if (h.status == 404 || h.status == 403 || h.status == 410)
              verdict.kind = Attempt::give_up;
            return http::Next::stop;
          }
          if (h.content_length && *h.content_length != s.index_size) {
            verdict = {Attempt::give_up, "the index's size does not match the manifest"};
            return http::Next::stop;
          }
          return http::Next::more;
        },
        [&](std::string_view chunk) {
          if (body.size() + chunk.size() > s.index_size) {
            verdict = {Attempt::give_up, "the index's size does not match the manifest"};
            return http::Next::stop;
          }
          body.append(chunk);
          run.count(chunk.size());
          return http::Next::more;
        });
    if (end.outcome == http::Outcome::stopped) return verdict;
    if (end.outcome != http::Outcome::completed) return Run::failed_attempt(end);
    if (verdict.kind != Attempt::done) return verdict;
    return {};
  });
  if (reason) return GiveUp{*reason};
  if (body.size() != s.index_size || sha256::of(body) != s.index_sha256)
    return GiveUp{"the index does not match the manifest's sha256"};
  auto entries = file_index::decode(body, s.pack_size, run.o_.limits.index);
  if (!entries) return GiveUp{"the index is malformed: " + entries.error()};
  return std::move(*entries);
}

// ---- content already on disk ----------------------------------------------------------------

// What the installation and an earlier cut-off staging folder hold for the new tree.
struct OnDisk {
  // Files at a wanted file's own path with its size, by that path: copied and checked in one
  // read, never hashed beforehand.
  std::unordered_map<std::string, std::vector<fs::path>> same_path;
  // Release content (by digest) found elsewhere: only files whose size some wanted file has
  // are hashed, to find renamed and duplicated content.
  std::unordered_map<std::string, fs::path> pool;
};

OnDisk content_on_disk(Run& run, const std::vector<fs::path>& roots,
                       const std::unordered_map<std::string, std::uint64_t>& wanted_sizes,
                       const std::unordered_set<std::uint64_t>& sizes, DeltaPlanned& plan) {
  const auto started = Clock::now();
  OnDisk found;
  std::vector<fs::path> files;
  std::uint64_t seen = 0;
  for (const fs::path& root : roots) {
    const std::string base = (root / "").native();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (seen >= run.o_.limits.max_installed_files) break;
      const auto& p = it->path();
      if (it.depth() == 0) {
        const auto name = p.filename().string();
        // The user's own files and the launcher's state are never release content.
        if (user_files::is_user_file(name) || name == user_files::kRuntimeDir) {
          if (it->is_directory(ec)) it.disable_recursion_pending();
          continue;
        }
      }
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec || st.type() != fs::file_type::regular) continue;
      const auto size = it->file_size(sec);
      if (sec) continue;
      // The walk's own path, never one through a link.
      if (!p.native().starts_with(base)) continue;
      auto rel = p.native().substr(base.size());
      if (auto w = wanted_sizes.find(rel); w != wanted_sizes.end() && w->second == size) {
        found.same_path[std::move(rel)].push_back(p);
        ++seen;
      } else if (sizes.contains(size)) {
        files.push_back(p);
        plan.bytes_hashed += size;
        ++seen;
      }
    }
  }
  plan.files_hashed = files.size();
  std::vector<std::string> digests(files.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (run.o_.stop.stop_requested()) return;
      fsx::Fd fd(::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto d = sha256::of_fd(fd.get())) digests[i] = std::move(*d);
    }
  };
  std::vector<std::jthread> threads;
  for (unsigned t = 1; t < std::max(1u, run.o_.limits.hash_threads); ++t)
    threads.emplace_back(worker);
  worker();
  threads.clear();
  plan.hash_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!digests[i].empty()) found.pool.try_emplace(digests[i], files[i]);
  return found;
}

// Copies `from` to the new file `to`, hashing the bytes as they are written: the copy is the
// check, so a file is read once. False when its content is not the entry's (or it cannot be
// read); what was written is then overwritten by the fetch.
bool copy_verified(const fs::path& from, const fs::path& to, const Entry& e) {
  fsx::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != e.size)
    return false;
  fsx::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  constexpr std::size_t kChunk = 256 * 1024;
  // One buffer per copying thread, not one per file.
  thread_local const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  sha256::Hasher h;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > e.size) return false;
    h.update(buf.get(), static_cast<std::size_t>(n));
    if (!fsx::write_all(out.get(), {buf.get(), static_cast<std::size_t>(n)})) return false;
  }
  return total == e.size && h.hex_final() == e.sha256;
}

// ---- the pack -------------------------------------------------------------------------------

struct Frame {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<const Entry*> entries;  // the first is written, the others copied from it
  bool done = false;
  int bad = 0;  // times its content did not match
};

struct Range {
  std::vector<Frame*> frames;
};

std::vector<Range> coalesce(const std::vector<Frame*>& frames, const DeltaLimits& l) {
  std::vector<Range> ranges;
  for (Frame* fp : frames) {
    Frame& f = *fp;
    if (!ranges.empty()) {
      const Frame* last = ranges.back().frames.back();
      const Frame* first = ranges.back().frames.front();
      const auto end = last->offset + last->length;
      if (f.offset >= end && f.offset - end <= l.gap &&
          f.offset + f.length - first->offset <= l.max_range) {
        ranges.back().frames.push_back(&f);
        continue;
      }
    }
    ranges.push_back(Range{{&f}});
  }
  return ranges;
}

// The bytes the ranges fetch: their frames and what lies between neighbours.
std::uint64_t span_of(const std::vector<Range>& ranges) {
  std::uint64_t bytes = 0;
  for (const Range& r : ranges)
    bytes += r.frames.back()->offset + r.frames.back()->length - r.frames.front()->offset;
  return bytes;
}

// "bytes A-B/TOTAL" naming exactly the range asked for in a pack of the expected size.
bool content_range_is(const std::optional<std::string>& value, std::uint64_t first,
                      std::uint64_t last, std::uint64_t total) {
  return value && *value == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(total);
}

std::optional<std::string> fetch_range(Run& run, Range& range, const fs::path& staging) {
  auto client = run.client();
  if (!client) return client.error();
  return run.with_retries([&]() -> Attempt {
    std::vector<Frame*> todo;
    for (Frame* f : range.frames)
      if (!f->done) todo.push_back(f);
    if (todo.empty()) return {};
    const std::uint64_t first = todo.front()->offset;
    const std::uint64_t last = todo.back()->offset + todo.back()->length - 1;
    Attempt verdict;
    std::uint64_t pos = first;
    std::size_t at = 0;  // the frame in `todo` that the next bytes belong to or precede
    std::optional<file_index::FrameReader> reader;
    fsx::Fd out;
    auto end = client->get(
        run.request(run.src_.pack_url,
                    "bytes=" + std::to_string(first) + "-" + std::to_string(last)),
        [&](const http::Head& h) {
          if (h.status == 200) {
            verdict = {Attempt::give_up, "the server answered a range request with the whole pack"};
          } else if (h.status != 206) {
            verdict = {Attempt::retry, "pack: " + http::status_text(h.status)};
            if (h.retry_after && (h.status == 503 || h.status == 429)) {
              const auto now = run.o_.limits.download.wall_clock
                                   ? run.o_.limits.download.wall_clock()
                                   : std::chrono::system_clock::now();
              verdict.retry_after = http::parse_retry_after(*h.retry_after, now);
            }
            if (h.status == 416 || h.status == 404) verdict.kind = Attempt::give_up;
          } else if (!content_range_is(h.content_range, first, last, run.src_.pack_size)) {
            verdict = {Attempt::give_up, "the server answered another range than asked for"};
          } else {
            return http::Next::more;
          }
          return http::Next::stop;
        },
        [&](std::string_view chunk) {
          if (run.failed_) return http::Next::stop;
          run.count(chunk.size());
          while (!chunk.empty() && at < todo.size()) {
            Frame& f = *todo[at];
            if (pos < f.offset) {  // bytes between frames
              const auto skip = std::min<std::uint64_t>(chunk.size(), f.offset - pos);
              chunk.remove_prefix(skip);
              pos += skip;
              continue;
            }
            const Entry& e = *f.entries.front();
            if (!reader) {
              out = fsx::Fd(::open((staging / e.path).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
              if (out.get() < 0) {
                verdict = {Attempt::give_up, e.path + ": " + fsx::error_text(errno)};
                return http::Next::stop;
              }
              reader.emplace(e, out.get());
            }
            const auto take = std::min<std::uint64_t>(chunk.size(), f.offset + f.length - pos);
            auto fed = reader->feed(chunk.substr(0, take));
            chunk.remove_prefix(take);
            pos += take;
            if (fed && pos == f.offset + f.length) fed = reader->finish();
            if (!fed) {
              reader.reset();
              out.reset();
              if (++f.bad >= 2) {
                verdict = {Attempt::give_up, e.path + ": " + fed.error() + ", twice"};
                return http::Next::stop;
              }
              // Fetched again in the next attempt; the rest of this range goes on, the
              // frame's remaining bytes skipped as those between frames are.
              ++at;
              verdict = {Attempt::retry, e.path + ": " + fed.error()};
              continue;
            }
            if (pos == f.offset + f.length) {
              reader.reset();
              out.reset();
              f.done = true;
              ++at;
            }
          }
          return http::Next::more;
        });
    if (end.outcome == http::Outcome::stopped) return verdict;
    if (end.outcome != http::Outcome::completed) return Run::failed_attempt(end);
    if (verdict.kind != Attempt::done) return verdict;
    for (Frame* f : todo)
      if (!f->done) return {Attempt::retry, "pack: the answer ended early"};
    return {};
  });
}

// How a step ends the update before its tree is whole: a failure (stopped, or the disk
// refused the staging folder), or a reason to take the full archive instead.
struct Halt {
  enum Kind { failed, full_archive } kind;
  std::string text;
};

// Entries the installation keeps for itself are left out, as extraction leaves them.
bool wanted(const Entry& e) {
  const auto top = e.path.substr(0, e.path.find('/'));
  switch (user_files::top_level_kind(top)) {
    case user_files::TopLevel::never:
      return false;
    case user_files::TopLevel::regular_only:
      return e.kind == Kind::file && top == e.path;
    case user_files::TopLevel::any:
      return true;
  }
  return false;
}

// A file whose content the installation holds: copied from the file at the same path
// (checked as it is copied), else from content found by hashing.
struct Copy {
  const Entry* entry;
  std::vector<const fs::path*> from;
};

// One update, in the steps it runs: plan (read the index, find what the installation holds,
// lay out the new tree as copies and frames to fetch), fetch (the frames and the copies at
// once), verify (the files that share a frame, each checked) and stage (links and modes: the
// tree ready to be put in place).
class Update {
 public:
  Update(const DeltaSource& source, const std::string& install_dir,
         const std::function<void(const DeltaEvent&)>& on_event, const DeltaOptions& o)
      : run_(source, o, on_event),
        source_(source),
        install_dir_(install_dir),
        o_(o),
        staging_(delta_staging_dir(install_dir)),
        earlier_(staging_.string() + ".prev"),
        plan_{.full_bytes = source.archive_size} {}

  std::optional<Halt> plan() {
    if (source_.index_url.empty() || source_.pack_url.empty() ||
        !sha256::is_hex_digest(source_.index_sha256))
      return full_archive("the release names no file index");
    struct stat st {};
    if (::stat(install_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return full_archive("no installation to update");
    remove_tree_beside_link();
    if (auto halt = read_index()) return halt;
    if (auto halt = find_content()) return halt;
    if (auto halt = lay_out()) return halt;
    first_fetch_ = coalesce(first_frames_, o_.limits);
    run_.total_ = source_.index_size + span_of(first_fetch_);
    run_.send(plan_);
    run_.report_now();
    call_notes::add(std::to_string(plan_.files_fetched) + " files to fetch (" +
                    std::to_string(plan_.fetch_bytes) + " bytes), " +
                    std::to_string(plan_.files_copied) + " to copy from the installation; " +
                    std::to_string(plan_.files_hashed) + " installed files (" +
                    std::to_string(plan_.bytes_hashed) + " bytes) hashed in " +
                    std::to_string(plan_.hash_ms) + " ms");
    if (most_of_archive()) return full_archive("the changes make up most of the release");
    return std::nullopt;
  }

  // The copies (on the hashing threads) go on while the fetch does. A file whose copy fails
  // its check (changed by the user or by the update) is handed to the fetch at once.
  std::optional<Halt> fetch() {
    std::vector<const Entry*> failed_copies;
    std::mutex failed_mutex;
    std::condition_variable failed_cv;
    bool copying = true;
    std::uint64_t late_files = 0;
    std::jthread fetching([&] {
      fetch_ranges(first_fetch_);
      for (;;) {
        std::vector<const Entry*> batch;
        {
          std::unique_lock lock(failed_mutex);
          failed_cv.wait(lock, [&] { return !failed_copies.empty() || !copying; });
          if (failed_copies.empty()) return;
          batch.swap(failed_copies);
        }
        if (run_.failed_ || o_.stop.stop_requested()) continue;
        late_files += batch.size();
        fetch_late(std::move(batch));
      }
    });
    std::atomic<std::size_t> next{0};
    auto copier = [&] {
      for (std::size_t i; !run_.failed_ && !o_.stop.stop_requested() &&
                          (i = next.fetch_add(1)) < copies_.size();) {
        const Entry& e = *copies_[i].entry;
        const auto& from = copies_[i].from;
        if (std::any_of(from.begin(), from.end(),
                        [&](const fs::path* p) { return copy_verified(*p, staging_ / e.path, e); }))
          continue;
        std::lock_guard lock(failed_mutex);
        failed_copies.push_back(&e);
        failed_cv.notify_one();
      }
    };
    {
      std::vector<std::jthread> threads;
      for (unsigned t = 1; t < std::max(1u, o_.limits.hash_threads); ++t)
        threads.emplace_back(copier);
      copier();
    }
    {
      std::lock_guard lock(failed_mutex);
      copying = false;
      failed_cv.notify_one();
    }
    fetching.join();
    if (late_files > 0)
      call_notes::add(std::to_string(late_files) +
                      " files fetched after their copy did not match the release");
    if (o_.stop.stop_requested()) return failed(kCancelled);
    if (reason_) return full_archive(*reason_);
    run_.report_final();
    return std::nullopt;
  }

  // Files sharing one frame get its content from the file it was written to, checked again.
  std::optional<Halt> verify() {
    for (const auto& [offset, f] : frames_)
      for (std::size_t i = 1; i < f.entries.size(); ++i)
        if (!copy_verified(staging_ / f.entries.front()->path, staging_ / f.entries[i]->path,
                           *f.entries[i]))
          return full_archive(f.entries[i]->path + ": could not be copied");
    return std::nullopt;
  }

  // Links, then every mode (folders children first, as they close), then the tree is opened.
  std::optional<Halt> stage() {
    for (const Entry& e : entries_) {
      if (!wanted(e)) continue;
      const fs::path p = staging_ / e.path;
      if (e.kind == Kind::symlink && ::symlink(e.target.c_str(), p.c_str()) != 0)
        return full_archive(e.path + ": " + fsx::error_text(errno));
      if (e.kind == Kind::file && ::chmod(p.c_str(), e.path == ".env" ? 0600 : e.mode) != 0)
        return full_archive(e.path + ": " + fsx::error_text(errno));
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->kind == Kind::directory && wanted(*it) &&
          ::chmod((staging_ / it->path).c_str(), it->mode) != 0)
        return full_archive(it->path + ": " + fsx::error_text(errno));
    if (::chmod(staging_.c_str(), 0755) != 0)
      return full_archive(staging_.string() + ": " + fsx::error_text(errno));
    (void)fsx::remove_tree(earlier_, o_.stop);
    return std::nullopt;
  }

  // The staged tree, or how the steps ended: the failure, or the full archive with its reason.
  Result<DeltaOutcome> outcome(const std::optional<Halt>& halt) {
    DeltaOutcome outcome{.fetched = run_.fetched_.load(), .full = source_.archive_size};
    if (!halt) {
      outcome.staged = staging_.string();
      return outcome;
    }
    if (halt->kind == Halt::failed || o_.stop.stop_requested())
      return fail(halt->kind == Halt::failed ? halt->text : kCancelled);
    // Files verified before the network failed are kept for the next try; after anything
    // else the release itself is in doubt and its files go.
    if (!halt->text.starts_with("network: ")) {
      (void)fsx::remove_tree(staging_);
      (void)fsx::remove_tree(earlier_);
    }
    call_notes::add("Taking the full archive: " + halt->text);
    outcome.fallback = halt->text;
    return outcome;
  }

 private:
  static Halt full_archive(std::string reason) { return {Halt::full_archive, std::move(reason)}; }
  static Halt failed(std::string text) { return {Halt::failed, std::move(text)}; }

  std::optional<Halt> read_index() {
    auto index = fetch_index(run_);
    if (auto* g = std::get_if<GiveUp>(&index)) return full_archive(g->reason);
    entries_ = std::move(std::get<std::vector<Entry>>(index));
    return std::nullopt;
  }

  // A tree built beside the user's link to the installation, rather than beside the folder
  // it leads to, can never be renamed into place (earlier versions built it there): it goes.
  void remove_tree_beside_link() const {
    fs::path link(install_dir_);
    while (link.has_relative_path() && link.filename().empty()) link = link.parent_path();
    const fs::path beside = link.string() + ".next";
    if (beside == staging_) return;
    (void)fsx::remove_tree(beside, o_.stop);
    (void)fsx::remove_tree(beside.string() + ".prev", o_.stop);
  }

  // A cut-off earlier run's verified files are taken up again from where it left them, then
  // the installation is hashed in search of the content the new tree needs.
  std::optional<Halt> find_content() {
    if (auto r = fsx::remove_tree(earlier_); !r)
      return failed("Failed to prepare the update: " + r.error());
    if (::rename(staging_.c_str(), earlier_.c_str()) != 0 && errno != ENOENT)
      return failed("Failed to prepare the update: " + fsx::error_text(errno));
    std::unordered_set<std::uint64_t> sizes;
    std::unordered_map<std::string, std::uint64_t> wanted_sizes;
    for (const Entry& e : entries_) {
      if (e.kind != Kind::file) continue;
      sizes.insert(e.size);
      if (wanted(e)) wanted_sizes.emplace(e.path, e.size);
    }
    // The earlier run's files first: what it left there was verified for a release.
    on_disk_ =
        content_on_disk(run_, {earlier_, fs::path(install_dir_)}, wanted_sizes, sizes, plan_);
    if (o_.stop.stop_requested()) return failed(kCancelled);
    if (o_.after_hashing) o_.after_hashing();
    return std::nullopt;
  }

  // The new tree: folders first (closed to others while it is built); each file a copy of
  // content the installation holds, or a frame to fetch.
  std::optional<Halt> lay_out() {
    if (::mkdir(staging_.c_str(), 0700) != 0)
      return failed("Failed to prepare the update: " + fsx::error_text(errno));
    for (const Entry& e : entries_) {
      if (!wanted(e)) continue;
      if (e.kind == Kind::directory) {
        if (::mkdir((staging_ / e.path).c_str(), 0700) != 0)
          return full_archive(e.path + ": " + fsx::error_text(errno));
      } else if (e.kind == Kind::file) {
        Copy c{&e, {}};
        if (auto it = on_disk_.same_path.find(e.path); it != on_disk_.same_path.end())
          for (const fs::path& p : it->second) c.from.push_back(&p);
        if (auto it = on_disk_.pool.find(e.sha256); it != on_disk_.pool.end())
          c.from.push_back(&it->second);
        if (!c.from.empty()) {
          copies_.push_back(std::move(c));
          ++plan_.files_copied;
        } else if (!to_fetch(e, first_frames_)) {
          return full_archive("the index's frames overlap");
        }
      }
    }
    std::sort(first_frames_.begin(), first_frames_.end(),
              [](const Frame* a, const Frame* b) { return a->offset < b->offset; });
    // Large files first: a large file the update changed is found out (and fetched) early.
    std::stable_sort(copies_.begin(), copies_.end(),
                     [](const Copy& a, const Copy& b) { return a.entry->size > b.entry->size; });
    return std::nullopt;
  }

  // Adds `e` to its frame; a new frame goes to `fresh`. False when frames overlap.
  bool to_fetch(const Entry& e, std::vector<Frame*>& fresh) {
    auto [it, added] = frames_.try_emplace(e.offset);
    Frame& f = it->second;
    if (added) {
      f.offset = e.offset;
      f.length = e.length;
      if (it != frames_.begin() && std::prev(it)->first + std::prev(it)->second.length > e.offset)
        return false;
      if (std::next(it) != frames_.end() && e.offset + e.length > std::next(it)->first)
        return false;
      plan_.fetch_bytes += e.length;
      fresh.push_back(&f);
    } else if (f.length != e.length) {
      return false;
    }
    f.entries.push_back(&e);
    ++plan_.files_fetched;
    return true;
  }

  bool most_of_archive() const {
    return source_.archive_size > 0 &&
           static_cast<double>(plan_.fetch_bytes) >
               o_.limits.most_of_archive * static_cast<double>(source_.archive_size);
  }

  void give_up(const std::string& why) {
    std::lock_guard lock(reason_mutex_);
    if (!reason_) reason_ = why;
    run_.failed_ = true;
  }

  // Fetches the ranges, several at once; returns when all ended.
  void fetch_ranges(std::vector<Range>& ranges) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i; !run_.failed_ && (i = next.fetch_add(1)) < ranges.size();)
        if (auto r = fetch_range(run_, ranges[i], staging_)) give_up(*r);
    };
    const unsigned n = std::min<unsigned>(std::max(1u, o_.limits.ranges_in_flight),
                                          static_cast<unsigned>(ranges.size()));
    std::vector<std::jthread> threads;
    for (unsigned t = 1; t < n; ++t) threads.emplace_back(worker);
    if (n > 0) worker();
  }

  // Files whose copy failed its check, fetched after all. A frame fetched already gives its
  // content to the file after the fetch, as to any other file sharing it.
  void fetch_late(std::vector<const Entry*> batch) {
    std::sort(batch.begin(), batch.end(),
              [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
    std::vector<Frame*> fresh;
    bool overlap = false;
    for (const Entry* e : batch) overlap = overlap || !to_fetch(*e, fresh);
    if (overlap) {
      give_up("the index's frames overlap");
    } else if (most_of_archive()) {
      give_up("the changes make up most of the release");
    } else {
      auto ranges = coalesce(fresh, o_.limits);
      run_.total_ += span_of(ranges);
      fetch_ranges(ranges);
    }
  }

  Run run_;
  const DeltaSource& source_;
  const std::string& install_dir_;
  const DeltaOptions& o_;
  const fs::path staging_;
  const fs::path earlier_;  // where a cut-off earlier run's tree is taken up from
  std::vector<Entry> entries_;
  OnDisk on_disk_;
  DeltaPlanned plan_;
  std::vector<Copy> copies_;
  std::map<std::uint64_t, Frame> frames_;  // by offset; never overlapping, each decoded alone
  std::vector<Frame*> first_frames_;       // to fetch, in pack order
  std::vector<Range> first_fetch_;         // the same, neighbours coalesced
  std::mutex reason_mutex_;
  std::optional<std::string> reason_;  // why the fetch gave up, the first reason only
};

}  // namespace

Result<DeltaOutcome> delta_update(const DeltaSource& source, const std::string& install_dir,
                                  const std::function<void(const DeltaEvent&)>& on_event,
                                  const DeltaOptions& o) {
  Update update(source, install_dir, on_event, o);
  std::optional<Halt> halt = update.plan();
  if (!halt) halt = update.fetch();
  if (!halt) halt = update.verify();
  if (!halt) halt = update.stage();
  return update.outcome(halt);
}

}  // namespace velmar::commands
