// download_file against loopback servers, and the download checkpoint.
#include "commands/download.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "commands/download_checkpoint.hpp"
#include "commands/verify.hpp"
#include "invoke.hpp"
#include "loopback.hpp"
#include "planted.hpp"
#include "support/fs.hpp"
#include "support/sha256.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::DownloadDone;
using commands::DownloadError;
using commands::DownloadEvent;
using commands::DownloadProgress;
using commands::DownloadRetrying;
using testing::Loopback;
using testing::Planted;
using testing::ScratchDir;
using testing::serve_pieces;
using testing::slurp;
using testing::take_over_ranges;

// Limits that only end a hang: a TLS handshake with a sanitized server on a machine busy with
// other work can go seconds without a byte, and must not count as a stall. The tests of the
// stall and attempt limits shorten those themselves.
const commands::DownloadLimits kLimits{60s, 20s, 100ms, 1ms};

// Each byte depends on its offset in the whole file, so a tail can be made without its head:
// pattern(1600, 400) equals the last 1600 bytes of pattern(2000). The letters repeat after 26
// bytes, so pattern(3, 25) is "zab". A piece written at a wrong offset shows up in a comparison
// unless the shift is a multiple of 26.
std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// The step is rounded up, so the last piece may be shorter and there can be fewer pieces than
// asked for: 1000 bytes in 3 give 334, 334 and 332, while 4 bytes in 3 give only two pieces of 2.
// An empty string gives no pieces. `pieces` must not be zero, because it is a divisor.
std::vector<std::string> split(const std::string& s, size_t pieces) {
  std::vector<std::string> out;
  const size_t step = (s.size() + pieces - 1) / pieces;
  for (size_t i = 0; i < s.size(); i += step) out.push_back(s.substr(i, step));
  return out;
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// function returns, and the bytes are on disk for the next call to see.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// verify_sha256's answer for `path` against `whole`'s digest, and whether it read the file.
struct Verified {
  Result<bool> ok;
  bool read = false;
};
// The counter is sampled before and after the check, and any difference means that the file was
// read. The expected digest is computed from the string in memory, so it does not depend on what
// is at `path`.
Verified verify_against(const fs::path& path, const std::string& whole) {
  const auto before = commands::verify_bytes_read();
  Verified v{commands::verify_sha256(path.string(), sha256::of(whole))};
  v.read = commands::verify_bytes_read() != before;
  return v;
}

struct Timed {
  DownloadEvent event;
  // Taken from the steady clock when the event arrives, because the throttling test measures the
  // distance between records and a change of the wall clock must not disturb it.
  std::chrono::steady_clock::time_point at;
};

// What one download call left behind: its result, and its events in the order they were reported.
// The methods are filtered views of that one list, so a test can look at one kind of event or
// compare the whole sequence.
struct Run {
  Result<void> result;
  std::vector<Timed> timed;

  // Turns the whole event list into JSON without filtering. A comparison with an expected list
  // therefore also fails on an extra, missing or misplaced record.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& t : timed) out.push_back(Json(t.event));
    return out;
  }
  std::vector<DownloadProgress> progress() const {
    std::vector<DownloadProgress> out;
    for (const auto& t : timed)
      if (auto* p = std::get_if<DownloadProgress>(&t.event)) out.push_back(*p);
    return out;
  }
  std::vector<DownloadRetrying> retries() const {
    std::vector<DownloadRetrying> out;
    for (const auto& t : timed)
      if (auto* r = std::get_if<DownloadRetrying>(&t.event)) out.push_back(*r);
    return out;
  }
  // The empty test has to come first, since back() on an empty vector is undefined. A Done event
  // earlier in the list does not count.
  bool ends_with_done() const {
    return !timed.empty() && std::holds_alternative<DownloadDone>(timed.back().event);
  }
};

// Runs one download with the test CA as its roots and collects each event with its arrival time.
// The callback holds a reference to the local `run`, which is enough because download_file has
// returned before `run` is handed back.
Run download(const std::string& url, const fs::path& dest,
             const commands::DownloadLimits& limits = kLimits) {
  Run run;
  run.result = commands::download_file(url, dest.string(),
                                       [&](const DownloadEvent& e) {
                                         run.timed.push_back({e, std::chrono::steady_clock::now()});
                                       },
                                       {.limits = limits, .roots_pem = testing::test_pki().ca_pem});
  return run;
}

// Records each request's Range header.
struct Requests {
  // Request handlers run on the server's threads, so the list is locked while a request is added.
  std::mutex mutex;
  std::vector<std::string> ranges;
  // Returns the request's number counted from 1, which lets a handler choose its answer by how
  // often it has been called. The number is the list's size after the push, read under the same
  // lock, so two requests at once cannot get the same one.
  size_t note(const httplib::Request& req) {
    take_over_ranges(req);
    std::lock_guard lock(mutex);
    // A request without the header is recorded as an empty string. That is why the tests expect ""
    // for a download that starts from the beginning.
    ranges.push_back(req.get_header_value("Range"));
    return ranges.size();
  }
};

// The last position in Content-Range is inclusive, hence size minus one: 1000 bytes from 400 give
// "bytes 400-999/1000" with a body of 600. `whole` must not be empty, and `from` must not lie past
// its end, where substr throws.
void partial(httplib::Response& res, const std::string& whole, size_t from) {
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                      std::to_string(whole.size() - 1) + "/" +
                                      std::to_string(whole.size()));
  res.set_content(whole.substr(from), "application/octet-stream");
}

// A 206 for `whole` from `from` that carries no Content-Length: the body is chunked and
// holds `body` (which may fall short of or run past the range).
void partial_chunked(httplib::Response& res, const std::string& whole, size_t from,
                     const std::string& body, std::chrono::milliseconds gap = 0ms,
                     bool total_unknown = false) {
  res.status = 206;
  // The header promises the range up to the end of `whole` whatever `body` holds. The tests use
  // that gap between promise and body to send too few or too many bytes.
  res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                      std::to_string(whole.size() - 1) + "/" +
                                      (total_unknown ? "*" : std::to_string(whole.size())));
  serve_pieces(res, split(body, 3), gap);
}

// Answers the n-th request (from 1) with answers[n - 1], and every later one with the last.
using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
// The numbering comes from `seen`, so one object both chooses the answers and keeps the Range
// headers for the test to check afterwards.
struct Script {
  Requests seen;
  std::vector<Answer> answers;
  // The handler captures `this`, so the Script must stay at its address and outlive the server's
  // last call to it.
  void attach(Loopback& lb) {
    lb.server().Get("/a", [this](const httplib::Request& req, httplib::Response& res) {
      const size_t n = seen.note(req);
      // With two answers, requests 1, 2 and 3 use indexes 0, 1 and 1. The list must hold at least
      // one answer: with none, the smaller value is 0 and subtracting 1 wraps to a huge index.
      answers[std::min(n, answers.size()) - 1](req, res);
    });
  }
};

// One case of a table: its script served on a fresh loopback port, and a fresh scratch
// folder holding what the case starts with at `dest`.
struct ScriptedCase {
  Script script;
  Loopback lb;  // after the script, whose answers it calls until stopped
  ScratchDir dir;
  fs::path dest;

  // The route is attached before the server starts, and the starting file is written before the
  // case can call download(). `dest` is built from `dir`, so `dir` has to stay declared above it.
  explicit ScriptedCase(std::vector<Answer> answers,
                        const std::optional<std::string>& on_disk = std::nullopt,
                        const std::string& name = "a")
      : script{.answers = std::move(answers)}, dest(dir / name) {
    script.attach(lb);
    lb.start();
    // An empty string is not the same as no value: the first creates a file of zero bytes, the
    // second leaves the path absent. Several tables test both.
    if (on_disk) put(dest, *on_disk);
  }
  Run download(const commands::DownloadLimits& limits = kLimits) const {
    // The qualified name is needed because the member function of the same name hides the free one
    // inside this class.
    return velmar::download(lb.url("/a"), dest, limits);
  }
};

// The body goes out as five pieces of 200 bytes with a Content-Length, so the total is known from
// the first progress record. The single "" in the Range list shows that there was one request and
// that it asked for no range.
TEST(download, fresh_file_arrives_in_chunks) {
  const std::string body = pattern(1000);
  Requests seen;
  Loopback lb;
  lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    seen.note(req);
    serve_pieces(res, split(body, 5), 20ms, body.size());
  });
  lb.start();
  ScratchDir dir;

  auto run = download(lb.url("/a"), dir / "a.tar.gz");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(slurp(dir / "a.tar.gz"), body);
  EXPECT_EQ(seen.ranges, std::vector<std::string>{""});
  auto progress = run.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().downloaded, 1000u);
  EXPECT_EQ(progress.back().total, 1000u);
  for (const auto& p : progress) EXPECT_EQ(p.total, 1000u);
  EXPECT_TRUE(run.ends_with_done());
  EXPECT_EQ(run.retries().size(), 0u);
}

// Both cases begin with 400 bytes on disk ("garbage!" is 8, plus 392 of '#') and so send the same
// request. The answer alone decides: a 206 keeps the bytes and appends the other 600, while a 200
// with the whole body replaces the file.
TEST(download, resumes_or_restarts_by_the_servers_answer) {
  const std::string whole = pattern(1000);
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: no file
    std::function<void(httplib::Response&)> answer;
    std::string expected_range;
    // Whether verifying reads the file: bytes left by an earlier run were never hashed here.
    bool verify_reads;
  };
  const Case cases[] = {
      {"honoured range appends", whole.substr(0, 400),
       [&](httplib::Response& res) { partial(res, whole, 400); }, "bytes=400-", true},
      {"ignored range restarts the file", std::string("garbage!") + std::string(392, '#'),
       [&](httplib::Response& res) { res.set_content(whole, "application/octet-stream"); },
       "bytes=400-", false},
  };
  // Only the final progress record, whatever the machine's pace.
  auto limits = kLimits;
  // With an hour between records, nothing but the closing one can be reported. That makes the
  // exact count of two records below, progress and done, independent of timing.
  limits.progress_interval = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted({[&](const httplib::Request&, httplib::Response& res) { c.answer(res); }},
                          c.on_disk, "a.zip");

    auto run = scripted.download(limits);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(slurp(scripted.dest), whole);
    EXPECT_EQ(scripted.script.seen.ranges, std::vector<std::string>{c.expected_range});
    ASSERT_EQ(run.records().size(), 2u);
    EXPECT_EQ(run.progress()[0].downloaded, 1000u);
    EXPECT_EQ(run.progress()[0].total, 1000u);
    EXPECT_TRUE(run.ends_with_done());
    // Verifying a resumed file has to read it, since its first 400 bytes were not hashed by this
    // call. The restarted file was written in full here, so its digest is already known.
    auto verified = verify_against(scripted.dest, whole);
    EXPECT_EQ(verified.ok, true);
    EXPECT_EQ(verified.read, c.verify_reads);
  }
}

// The digest taken while downloading serves the check that follows, only for the file as
// it was written; any change after that, or a second check, reads the file.
TEST(download, verify_uses_the_digest_taken_while_writing_only_for_the_untouched_file) {
  const std::string whole = pattern(200'000);
  std::string changed = whole;
  // The pattern holds only lower-case letters, so '#' is sure to differ from the byte it replaces
  // while the size stays the same.
  changed[123'456] = '#';
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after;  // done to the file between download and check
    // The text whose digest is passed to the check, not the digest itself. Using whole + "x" asks
    // for a digest the file does not have, and the expected "no" must come without reading the
    // file.
    std::string expected_digest_of;
    bool ok;
    bool reads;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, whole, true, false},
      {"untouched, another digest expected", [](const fs::path&) {}, whole + "x", false, false},
      {"one byte changed in place",
       [](const fs::path& p) {
         // Opened without truncation and written with pwrite, so the inode and the size stay as
         // the download left them. Only the content and the file's times change, and the kept
         // digest must still not be used.
         fsx::Fd fd{::open(p.c_str(), O_WRONLY | O_CLOEXEC)};
         ASSERT_EQ(::pwrite(fd.get(), "#", 1, 123'456), 1);
       },
       whole, false, true},
      {"replaced by a file of the same size",
       [&](const fs::path& p) {
         // The new content is written beside the file and renamed over it. The path then names
         // another file of the same size, which must be noticed although nothing wrote to the
         // downloaded one.
         put(p.string() + ".new", changed);
         fs::rename(p.string() + ".new", p);
       },
       whole, false, true},
      {"checked once before",
       [&](const fs::path& p) { EXPECT_EQ(verify_against(p, whole).read, false); }, whole, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted({[&](const httplib::Request&, httplib::Response& res) {
      res.set_content(whole, "application/octet-stream");
    }});
    auto run = scripted.download();
    ASSERT_TRUE(run.result) << run.result.error();
    c.after(scripted.dest);
    // Sampled after c.after has run, because the "checked once before" case itself verifies the
    // file there. Sampling earlier would mix that check into the measured one.
    const auto before = commands::verify_bytes_read();
    EXPECT_EQ(commands::verify_sha256(scripted.dest.string(), sha256::of(c.expected_digest_of)),
              c.ok);
    // The exact difference is compared: either the file is read once in full, 200 000 bytes, or
    // not at all.
    EXPECT_EQ(commands::verify_bytes_read() - before, c.reads ? whole.size() : 0u);
  }
}

// The server sends the missing 600 bytes in three pieces of 200, 150 ms apart, which leaves time
// for more than one record. A count that ignored the 400 bytes on disk would start at 200 and end
// at 600 instead of 1000.
TEST(download, resumed_progress_counts_the_bytes_on_disk) {
  const std::string whole = pattern(1000);
  Loopback lb;
  lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    take_over_ranges(req);
    res.status = 206;
    res.set_header("Content-Range", "bytes 400-999/1000");
    serve_pieces(res, split(whole.substr(400), 3), 150ms, 600);
  });
  lb.start();
  ScratchDir dir;
  put(dir / "a", whole.substr(0, 400));

  auto run = download(lb.url("/a"), dir / "a");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(slurp(dir / "a"), whole);
  auto progress = run.progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_GT(progress.front().downloaded, 400u);  // starts from the existing 400
  for (const auto& p : progress) EXPECT_EQ(p.total, 1000u);
  EXPECT_EQ(progress.back().downloaded, 1000u);
}

// The file already has all 1000 bytes, so the request asks for bytes from 1000 on and the server
// has none to give. The download then reports one progress record at full size with a speed of 0,
// followed by done, and leaves the file as it was.
TEST(download, range_not_satisfiable_means_complete) {
  const std::string whole = pattern(1000);
  Requests seen;
  Loopback lb;
  lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    seen.note(req);
    res.status = 416;
    res.set_header("Content-Range", "bytes */1000");
  });
  lb.start();
  ScratchDir dir;
  put(dir / "a", whole);

  auto run = download(lb.url("/a"), dir / "a");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(slurp(dir / "a"), whole);
  EXPECT_EQ(seen.ranges, std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(run.records(),
            (std::vector<Json>{
                {{"type", "progress"}, {"downloaded", 1000}, {"total", 1000}, {"bytes_per_sec", 0}},
                {{"type", "done"}},
            }));
}

// A 416 ends the download for a file of ours that no answer contradicts (without a length
// in the answer the checksum that follows decides); a file of another length than the server
// or an earlier answer names is not the server's, and the next attempt starts it from zero.
TEST(download, range_not_satisfiable_completes_the_file_unless_a_length_contradicts_it) {
  const std::string whole = pattern(1000);
  // Builds an Answer around a copy of the header value. The copy is needed because the handler
  // runs long after this call's parameter is gone. With no value the 416 carries no Content-Range.
  auto unsatisfiable = [](std::optional<std::string> content_range) -> Answer {
    return [content_range](const httplib::Request&, httplib::Response& res) {
      res.status = 416;
      if (content_range) res.set_header("Content-Range", *content_range);
    };
  };
  // Announces 1000 bytes but sends 500, so the transfer breaks after the client has learned the
  // total. The next request starts at 500 with that total remembered, and a 416 without a length
  // can then be judged against it.
  const Answer breaks_at_500 = [&](const httplib::Request&, httplib::Response& res) {
    serve_pieces(res, {whole.substr(0, 500)}, 0ms, whole.size());
  };
  const Answer serves_whole = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(whole, "application/octet-stream");
  };
  const std::string k416 = "HTTP error: 416 Range Not Satisfiable";
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    std::vector<Answer> answers;
    std::optional<std::string> attempt_error;  // none: done
    std::string at_end;                        // the file when the call ends
    // In the cases that restart, the second or third entry is "": the file was judged not to be
    // the server's, so the next request asks for no range. With "junk" appended the file has 1004
    // bytes, hence "bytes=1004-" before the restart.
    std::vector<std::string> ranges;           // the Range of each request ("" for none)
  };
  const Case cases[] = {
      {"names the size of the file",
       whole,
       {unsatisfiable("bytes */1000")},
       std::nullopt,
       whole,
       {"bytes=1000-"}},
      {"no Content-Range",
       whole,
       {unsatisfiable(std::nullopt)},
       std::nullopt,
       whole,
       {"bytes=1000-"}},
      {"no Content-Range for a short file",
       whole.substr(0, 500),
       {unsatisfiable(std::nullopt)},
       std::nullopt,
       whole.substr(0, 500),
       {"bytes=500-"}},
      {"no file at all", std::nullopt, {unsatisfiable(std::nullopt)}, k416, "", {}},
      {"an empty file", std::string(), {unsatisfiable("bytes */0")}, k416, "", {}},
      {"half the file it names",
       whole.substr(0, 500),
       {unsatisfiable("bytes */1000"), serves_whole},
       std::nullopt,
       whole,
       {"bytes=500-", ""}},
      {"more than the file it names",
       whole + "junk",
       {unsatisfiable("bytes */1000"), serves_whole},
       std::nullopt,
       whole,
       {"bytes=1004-", ""}},
      {"half the file an earlier answer announced",
       std::nullopt,
       {breaks_at_500, unsatisfiable(std::nullopt), serves_whole},
       std::nullopt,
       whole,
       {"", "bytes=500-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted(c.answers, c.on_disk);

    auto run = scripted.download();
    if (!c.attempt_error) {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_TRUE(run.ends_with_done());
    } else {
      ASSERT_FALSE(run.result);
      // The text speaks of 5 attempts, which is the number of retries. Counting the first try, an
      // attempt is made six times.
      EXPECT_EQ(run.result.error(), "Download failed after 5 attempts: " + *c.attempt_error);
      EXPECT_FALSE(run.ends_with_done());
    }
    if (c.on_disk) {
      EXPECT_EQ(slurp(scripted.dest), c.at_end);
    }
    // The two cases that end in an error leave their list empty, and their requests are not
    // compared.
    if (!c.ranges.empty()) {
      EXPECT_EQ(scripted.script.seen.ranges, c.ranges);
    }
  }
}

// A 206 continues the file only at the byte asked for and with the total already known;
// anything else fails the attempt before a byte is written.
TEST(download, partial_answers_must_continue_the_file) {
  const std::string whole = pattern(1000);
  // The header and the body are given separately so that they can contradict each other.
  // set_content sends the body's real size as Content-Length, which is what the "differs from its
  // range" cases rely on. Both values are captured by copy, because the Answer is called after
  // this function has returned.
  auto answer_206 = [&](std::optional<std::string> content_range, std::string body) -> Answer {
    return [=](const httplib::Request& req, httplib::Response& res) {
      take_over_ranges(req);
      res.status = 206;
      if (content_range) res.set_header("Content-Range", *content_range);
      res.set_content(body, "application/octet-stream");
    };
  };
  // Sends 400 of 1000 announced bytes. The client then holds a partial file and a known total,
  // against which the following 206 is checked.
  const Answer breaks_at_400 = [&](const httplib::Request&, httplib::Response& res) {
    serve_pieces(res, {whole.substr(0, 400)}, 0ms, whole.size());
  };
  const std::string kBad = "Unusable partial response: ";
  // Shared by reference with the handler that makes the file grow. It has to be set for the
  // current case before its download starts, which the loop below does.
  fs::path dest;  // of the case running
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    std::vector<Answer> answers;
    std::string attempt_error;
    // No value means that the refused answer must not even have created the file. An empty string
    // means that an empty file was there and stays empty.
    std::optional<std::string> file_after;  // none: no file
  };
  const Case cases[] = {
      {"206 to a request without a range, with a length that disagrees",
       std::nullopt,
       {answer_206("bytes 0-499/1000", whole)},
       kBad + "its Content-Length 1000 differs from its range of 500 bytes",
       std::nullopt},
      {"206 to a request without a range, empty file",
       std::string(),
       {answer_206("bytes 500-999/1000", whole.substr(500))},
       kBad + "no range was requested",
       std::string()},
      {"the whole file again for a range",
       whole.substr(0, 400),
       {answer_206("bytes 0-999/1000", whole)},
       kBad + "it starts at byte 0, not at 400",
       whole.substr(0, 400)},
      {"a range past the asked byte",
       whole.substr(0, 400),
       {answer_206("bytes 500-999/1000", whole.substr(500))},
       kBad + "it starts at byte 500, not at 400",
       whole.substr(0, 400)},
      {"no Content-Range",
       whole.substr(0, 400),
       {answer_206(std::nullopt, whole.substr(400))},
       kBad + "missing or invalid Content-Range",
       whole.substr(0, 400)},
      {"a Content-Range that is not a byte range",
       whole.substr(0, 400),
       {answer_206("bytes 400-999/999", whole.substr(400))},
       kBad + "missing or invalid Content-Range",
       whole.substr(0, 400)},
      {"a length that disagrees with the range",
       whole.substr(0, 400),
       {answer_206("bytes 400-899/1000", whole.substr(400))},
       kBad + "its Content-Length 600 differs from its range of 500 bytes",
       whole.substr(0, 400)},
      // Each attempt finds two more bytes than it measured: six attempts add twelve.
      {"the file grew after it was measured",
       whole.substr(0, 400),
       {[&](const httplib::Request& req, httplib::Response& res) {
         // Skips the six characters of "bytes=" and reads the offset, stopping at the '-' that
         // follows: "bytes=402-" gives 402.
         const size_t from = std::stoul(req.get_header_value("Range").substr(6));
         // Appends two bytes after the client has measured the file and before it gets the answer.
         // The first attempt measures 400 and then finds 402, and the sixth measures 410 and finds
         // 412, which is the pair named in the final error. The 206 itself is correct for the
         // measured offset, so the changed size is the only reason to fail.
         std::ofstream(dest, std::ios::binary | std::ios::app) << "zz";
         answer_206("bytes " + std::to_string(from) + "-999/1000", whole.substr(from))(req, res);
       }},
       "Failed to open destination file: its size changed from 410 to 412 bytes",
       whole.substr(0, 400) + std::string(12, 'z')},
      {"a total that disagrees with the first answer",
       std::nullopt,
       {breaks_at_400, answer_206("bytes 400-1999/2000", pattern(1600, 400))},
       kBad + "it gives the total as 2000, not 1000",
       whole.substr(0, 400)},
      {"an unknown total that ends short of the first answer's",
       std::nullopt,
       {breaks_at_400, answer_206("bytes 400-699/*", whole.substr(400, 300))},
       kBad + "it ends at byte 700 of 1000 without giving the total",
       whole.substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted(c.answers, c.on_disk);
    dest = scripted.dest;

    auto run = scripted.download();
    ASSERT_FALSE(run.result);
    // The final message quotes the last attempt's error. For the cases whose first answer breaks
    // off at 400 bytes, that is the error of the repeated second answer.
    EXPECT_EQ(run.result.error(), "Download failed after 5 attempts: " + c.attempt_error);
    if (c.file_after) {
      EXPECT_EQ(slurp(dest), *c.file_after);
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// To a request without a range, a 206 that starts at the first byte and agrees with its
// own length is the file from its start; a short one is resumed like any broken transfer.
TEST(download, partial_answer_from_the_first_byte_is_a_fresh_download) {
  const std::string whole = pattern(1000);
  // `from` and `n` choose the bytes sent and the string is what the header claims, so here the two
  // have to be kept in agreement by the caller. The lambda copies them along with `whole`.
  auto answer_206 = [&](std::string content_range, size_t from, size_t n) -> Answer {
    return [=](const httplib::Request& req, httplib::Response& res) {
      take_over_ranges(req);
      res.status = 206;
      res.set_header("Content-Range", content_range);
      res.set_content(whole.substr(from, n), "application/octet-stream");
    };
  };
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    std::vector<Answer> answers;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {answer_206("bytes 0-999/1000", 0, 1000)}, {""}},
      {"an empty file, total not given",
       std::string(),
       {answer_206("bytes 0-999/*", 0, 1000)},
       {""}},
      {"the first half, then the rest",
       std::nullopt,
       {answer_206("bytes 0-499/1000", 0, 500), answer_206("bytes 500-999/1000", 500, 500)},
       {"", "bytes=500-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted(c.answers, c.on_disk);

    auto run = scripted.download();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(slurp(scripted.dest), whole);
    EXPECT_EQ(scripted.script.seen.ranges, c.ranges);
    ASSERT_FALSE(run.progress().empty());
    // The total is 1000 at the end even in the case whose header gives it as "*", where only the
    // range's end tells the size. In the two-part case the first answer's range stops at 500, but
    // its header already names the full 1000.
    EXPECT_EQ(run.progress().back().total, 1000u);
  }
}

// A server that never completes its head is a stalled attempt, not one that holds the
// download for the whole attempt limit.
TEST(download, a_head_that_never_completes_stalls_the_attempt) {
  testing::StuckHeads stuck;
  ScratchDir dir;
  put(dir / "a", pattern(400));
  auto limits = kLimits;
  // Much longer than the stall limit, so an error that names 0.3 s can only come from the stall
  // limit. The two values must stay well apart for the test to tell them from each other.
  limits.attempt = 5s;
  limits.stall = 300ms;
  // The URLs share one file without resetting it. That works because each round must leave the 400
  // bytes as they were, which the last check of the round confirms.
  for (const std::string& url : stuck.urls()) {
    SCOPED_TRACE(url);
    auto run = download(url, dir / "a", limits);
    ASSERT_FALSE(run.result);
    // 400 is what was already on disk. The total is 0 because no complete head ever arrived to
    // tell the size.
    const std::string stalled = "stream stalled with no data for 0.3s (downloaded 400 / 0)";
    EXPECT_EQ(run.result.error(), "Download failed after 5 attempts: " + stalled);
    ASSERT_EQ(run.retries().size(), 5u);
    EXPECT_EQ(run.retries()[0].error, stalled);
    EXPECT_EQ(slurp(dir / "a"), pattern(400));
  }
}

// A resumed answer without Content-Length takes its total from Content-Range, writes no
// byte past the range, and is complete only when the whole range arrived.
TEST(download, resumed_answer_without_length_is_held_to_its_range) {
  const std::string whole = pattern(3000);
  // The 2000 bytes that are missing from the 1000 on disk. The first answer's body is this text,
  // this text with junk behind it, or its first 700 bytes.
  const std::string rest = whole.substr(1000);
  struct Case {
    const char* name;
    std::string first_body;  // of the first answer, for bytes 1000-2999/3000
    std::vector<std::string> ranges;
    std::vector<std::string> attempt_errors;
    bool total_unknown = false;  // "/*": the range's end is the total
  };
  const Case cases[] = {
      {"whole range", rest, {"bytes=1000-"}, {}},
      {"whole range, total not given", rest, {"bytes=1000-"}, {}, true},
      {"body past the range", rest + "trailing junk", {"bytes=1000-"}, {}},
      {"body short of the range",
       rest.substr(0, 700),
       {"bytes=1000-", "bytes=1700-"},
       {"Stream error: the body ended after 1700 of 3000 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted({
                              [&](const httplib::Request& req, httplib::Response& res) {
                                // First request: the header names 1000-2999 and the body is the
                                // case's own. Its three pieces come 150 ms apart, so that at least
                                // two progress records can be expected below.
                                take_over_ranges(req);
                                partial_chunked(res, whole, 1000, c.first_body, 150ms,
                                                c.total_unknown);
                              },
                              [&](const httplib::Request& req, httplib::Response& res) {
                                // Reached only when the first body was short. 1000 bytes on disk
                                // plus 700 received make the client ask from 1700, and this answer
                                // delivers the last 1300.
                                take_over_ranges(req);
                                partial_chunked(res, whole, 1700, whole.substr(1700));
                              },
                          },
                          whole.substr(0, 1000));

    auto run = scripted.download();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(slurp(scripted.dest), whole);
    EXPECT_EQ(scripted.script.seen.ranges, c.ranges);
    std::vector<std::string> errors;
    for (const auto& r : run.retries()) errors.push_back(r.error);
    EXPECT_EQ(errors, c.attempt_errors);
    auto progress = run.progress();
    ASSERT_GE(progress.size(), 2u);
    for (const auto& p : progress) {
      EXPECT_EQ(p.total, 3000u);
      // Matters most in the case with trailing junk: the surplus must be neither written nor
      // counted, so no record may pass 3000.
      EXPECT_LE(p.downloaded, 3000u);
    }
    EXPECT_EQ(progress.back().downloaded, 3000u);
    EXPECT_TRUE(run.ends_with_done());
  }
}

// Six pieces of 500 bytes are sent without a length, 150 ms apart. Until the body ends the total
// is reported as 0, meaning unknown, and the last record then gives 3000 for both numbers.
TEST(download, without_content_length_total_is_unknown_until_the_end) {
  const std::string body = pattern(3000);
  Loopback lb;
  lb.server().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    serve_pieces(res, split(body, 6), 150ms);
  });
  lb.start();
  ScratchDir dir;

  auto run = download(lb.url("/a"), dir / "a");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(slurp(dir / "a"), body);
  auto progress = run.progress();
  ASSERT_GE(progress.size(), 2u);
  // The bound is written as i + 1 < size, which leaves out the last record without subtracting
  // from an unsigned size.
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i].total, 0u);
  EXPECT_EQ(progress.back().downloaded, 3000u);
  EXPECT_EQ(progress.back().total, 3000u);
}

// Both cases lose the first transfer after 40 000 of 100 000 bytes, one by a closed connection and
// one by silence. The second request must ask for exactly the missing part, and the result must
// equal the original byte for byte.
TEST(download, broken_attempts_resume_to_an_identical_file) {
  const std::string whole = pattern(100'000);
  struct Case {
    const char* name;
    // How the first response ends after 40 000 bytes.
    std::function<void(Loopback&, httplib::Response&)> first;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"connection reset",
       [&](Loopback&, httplib::Response& res) {
         serve_pieces(res, {whole.substr(0, 40'000)}, 0ms, whole.size());
       },
       "Stream error: "},
      {"stall",
       [&whole](Loopback& lb, httplib::Response& res) {
         // httplib calls the provider again for as long as bytes are missing. The first call, at
         // offset 0, writes 40 000 bytes. The next one blocks in hold() with the connection open,
         // so the client sees neither data nor an end. Returning false afterwards gives up the
         // response.
         res.set_content_provider(
             whole.size(), "application/octet-stream",
             [&whole, held = &lb](size_t offset, size_t, httplib::DataSink& sink) {
               if (offset == 0) return sink.write(whole.data(), 40'000);
               held->hold();
               return false;
             });
       },
       "stream stalled with no data for 0.3s (downloaded 40000 / 100000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Requests seen;
    Loopback lb;
    lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
      if (seen.note(req) == 1) return c.first(lb, res);
      partial(res, whole, 40'000);
    });
    lb.start();
    ScratchDir dir;

    auto limits = kLimits;
    // Short enough to make the silent case fail quickly. The reset case runs with the same limit
    // but ends by its closed connection.
    limits.stall = 300ms;
    auto run = download(lb.url("/a"), dir / "a", limits);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(slurp(dir / "a"), whole);
    EXPECT_EQ(seen.ranges, (std::vector<std::string>{"", "bytes=40000-"}));
    auto retries = run.retries();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].attempt, 1u);
    EXPECT_EQ(retries[0].max_attempts, 5u);
    // The record states the delay as 1 while the real wait is that number times limits.pause_unit,
    // which the tests keep tiny. Expectations about delays therefore do not cost the test seconds.
    EXPECT_EQ(retries[0].delay_secs, 1u);
    EXPECT_TRUE(retries[0].error.starts_with(c.error_prefix)) << retries[0].error;
    EXPECT_EQ(run.progress().back().downloaded, 100'000u);
    EXPECT_TRUE(run.ends_with_done());
    // The retry continued the file exactly where this call's hashing stood.
    auto verified = verify_against(dir / "a", whole);
    EXPECT_EQ(verified.ok, true);
    EXPECT_EQ(verified.read, false);
  }
}

TEST(download, gives_up_after_five_retries) {
  Loopback lb;
  std::atomic<int> requests = 0;
  // The status to answer with is part of the path, so one route serves the cases: /status/503
  // answers 503. The counter shows how many requests really reached the server.
  lb.server().Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    res.status = std::stoi(req.matches[1]);
  });
  lb.start();
  struct Case {
    std::string url;
    std::string attempt_error;
    // Six is the first try plus five retries. The URL without a colon after "http" never becomes a
    // request, so the server counts 0, yet the call still goes through its retries.
    int requests;
  };
  const Case cases[] = {
      {lb.url("/status/503"), "HTTP error: 503 Service Unavailable", 6},
      {lb.url("/status/404"), "HTTP error: 404 Not Found", 6},
      {"http//127.0.0.1/no-scheme", "HTTP request failed: builder error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The server and its counter are shared by the cases, so the count starts again for each of
    // them.
    requests = 0;
    ScratchDir dir;
    auto run = download(c.url, dir / "a");
    const std::string final_error = "Download failed after 5 attempts: " + c.attempt_error;
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), final_error);
    EXPECT_EQ(requests, c.requests);

    std::vector<Json> expected;
    // Doubles after each retry, so the five records carry 1, 2, 4, 8 and 16. The whole list is
    // compared, which also proves that no progress or done record appears and that the error
    // record comes last.
    std::uint64_t delay = 1;
    for (int attempt = 1; attempt <= 5; ++attempt, delay *= 2)
      expected.push_back({{"type", "retrying"},
                          {"attempt", attempt},
                          {"max_attempts", 5},
                          {"delay_secs", delay},
                          {"error", c.attempt_error}});
    expected.push_back({{"type", "error"}, {"message", final_error}});
    EXPECT_EQ(run.records(), expected);
    EXPECT_FALSE(fs::exists(dir / "a"));
  }
}

TEST(download, attempt_limit_abandons_a_slow_transfer_and_resumes) {
  const std::string whole = pattern(2000);
  Requests seen;
  Loopback lb;
  lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    if (seen.note(req) == 1) {
      // Steady trickle: never stalls, but outlasts the attempt limit.
      std::vector<std::string> trickle;
      // A hundred pieces of 10 bytes, 30 ms apart, would take about 3 s and cover only half of the
      // announced 2000 bytes. The limit of 1 s set below cuts this off partway, while data keeps
      // coming too often to count as a stall.
      for (size_t i = 0; i < 100; ++i) trickle.push_back(whole.substr(i * 10, 10));
      return serve_pieces(res, trickle, 30ms, whole.size());
    }
    // Where the first attempt was cut depends on timing, so the offset is taken from the request
    // instead of being fixed in the test.
    const size_t from = std::stoul(req.get_header_value("Range").substr(6));
    partial(res, whole, from);
  });
  lb.start();
  ScratchDir dir;

  auto limits = kLimits;
  limits.attempt = 1s;
  auto run = download(lb.url("/a"), dir / "a", limits);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(slurp(dir / "a"), whole);
  auto retries = run.retries();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].error, "download attempt exceeded 1s; aborting");
  ASSERT_EQ(seen.ranges.size(), 2u);
  EXPECT_NE(seen.ranges[1], "");
}

// Forty pieces of 100 bytes at 10 ms must be gathered into fewer than 20 records. Five pieces of
// 800 bytes at 250 ms must give at least 4, as their gap is longer than the interval.
TEST(download, progress_is_throttled_to_the_interval) {
  const std::string body = pattern(4000);
  struct Case {
    const char* name;
    size_t pieces;
    std::chrono::milliseconds gap;
    bool every_chunk_reports;
  };
  const Case cases[] = {
      {"fast chunks are batched", 40, 10ms, false},
      {"slow chunks each report", 5, 250ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted({[&](const httplib::Request&, httplib::Response& res) {
      serve_pieces(res, split(body, c.pieces), c.gap, body.size());
    }});

    auto run = scripted.download();
    ASSERT_TRUE(run.result) << run.result.error();
    // Keeps the Timed entries instead of calling Run::progress(), which would drop the arrival
    // times needed below.
    std::vector<Timed> progress;
    for (const auto& t : run.timed)
      if (std::holds_alternative<DownloadProgress>(t.event)) progress.push_back(t);
    // At least two records are needed for an interval to measure. The last one is exempt from the
    // interval, since the end of the download is reported at once.
    ASSERT_GE(progress.size(), 2u);
    // All but the final record keep the interval between them.
    for (size_t i = 1; i + 1 < progress.size(); ++i)
      EXPECT_GE(progress[i].at - progress[i - 1].at, kLimits.progress_interval) << i;
    std::uint64_t last = 0;
    for (const auto& t : progress) {
      const auto& p = std::get<DownloadProgress>(t.event);
      EXPECT_GE(p.downloaded, last);
      last = p.downloaded;
    }
    if (c.every_chunk_reports) {
      EXPECT_GE(progress.size(), c.pieces - 1);  // the first chunk may come with the head
    } else {
      EXPECT_LT(progress.size(), c.pieces / 2);
    }
  }
}

// The destination's name in a shared temp dir is predictable: whatever another user planted
// there is neither followed, nor written, nor resumed, and the attempt fails at once.
TEST(download, planted_destination_entries_are_never_written_through) {
  const std::string whole = pattern(1000);
  const std::string decoy_bytes = whole.substr(0, 400);  // looks like a partial download
  struct Case {
    Planted what;
    // An open that refuses links fails with ELOOP, a FIFO without a reader with ENXIO, and a
    // directory with EISDIR. The other entries can be opened, so they have to be turned down by
    // what the open file turns out to be: its type, its owner or its number of names.
    std::string open_error;
  };
  const Case cases[] = {
      {Planted::link, fsx::error_text(ELOOP)},
      {Planted::dangling_link, fsx::error_text(ELOOP)},
      {Planted::hard_link, "has another name"},
      {Planted::fifo, fsx::error_text(ENXIO)},
      {Planted::fifo_with_reader, "not a regular file"},
      {Planted::directory, fsx::error_text(EISDIR)},
      {Planted::foreign_file, "owned by another user"},
  };
  Requests seen;
  Loopback lb;
  lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    seen.note(req);
    res.set_content(whole, "application/octet-stream");
  });
  lb.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::planted_name(c.what));
    ScratchDir dir;
    const fs::path dest = dir / "velmar-studio-linux-x64-0123456789ab.tar.gz";
    const fs::path decoy = dir / "decoy";
    auto planted = testing::plant(c.what, dest, decoy, decoy_bytes);
    // The helper gives nothing back when an entry could not be planted, and the case is then
    // passed over.
    if (!planted) continue;
    struct stat before {};
    // lstat does not follow links, so for the link cases it is the link itself that is recorded
    // here and compared after the download.
    ASSERT_EQ(::lstat(dest.c_str(), &before), 0);
    // One server handles all the cases, so the Range list is emptied before each. Otherwise the
    // comparison with six entries would hold only for the first.
    seen.ranges.clear();

    // A FIFO could block an open or a write: a hang must fail, not hold the run.
    const std::string error = testing::within_limit([&]() -> std::string {
      auto run = download(lb.url("/a"), dest);
      return run.result ? "done" : run.result.error();
    });
    // The FIFO's reader has to stay open until the download has returned. Without a reader the
    // FIFO could not be opened, and the case would turn into the plain FIFO one.
    planted->reader.reset();
    EXPECT_EQ(error,
              "Download failed after 5 attempts: Failed to open destination file: " + c.open_error);
    // The decoy holds a true prefix of the served file. Had the download followed a link and
    // resumed, the decoy would have grown into the whole file.
    EXPECT_EQ(slurp(decoy), decoy_bytes);
    EXPECT_FALSE(fs::exists(testing::missing_target(decoy)));
    // Nothing resumed what it found there.
    EXPECT_EQ(seen.ranges, std::vector<std::string>(6, ""));
    struct stat after {};
    ASSERT_EQ(::lstat(dest.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// The server answers normally, but the folder of the destination does not exist. The download does
// not create it, and the error carries the system's own text for the failed open.
TEST(download, unwritable_destination_fails_every_attempt) {
  Loopback lb;
  lb.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data", "application/octet-stream");
  });
  lb.start();
  ScratchDir dir;

  auto run = download(lb.url("/a"), dir / "no-such-dir" / "a");
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(
      run.result.error().starts_with("Download failed after 5 attempts: Failed to open destination "
                                     "file: No such file or directory"))
      << run.result.error();
}

constexpr std::uint64_t kMargin = commands::kDiskSpaceMargin;
constexpr std::uint64_t kGiB = 1ull << 30;

// Builds the expected refusal from sizes that are already formatted. The 64 MB kept free are fixed
// text here, so this has to change together with kDiskSpaceMargin.
std::string no_room(const fs::path& folder, const std::string& needs, const std::string& free) {
  return "Not enough disk space in " + folder.string() + ": the download needs " + needs +
         " more and keeps 64 MB free, but only " + free + " is free";
}

// The free-space figure comes from the seam; the answer's head says what is still needed.
// A download that cannot fit ends at once with one error record: no retry, no progress.
TEST(download, too_little_free_space_ends_the_download_at_once) {
  // A download is accepted when the free space is at least the missing bytes plus the margin. For
  // 1000 bytes, 1000 + kMargin passes and one byte less is refused. With 400 bytes on disk the
  // limit moves down to 600 + kMargin.
  const std::string whole = pattern(1000);
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    Answer answer;
    std::optional<std::uint64_t> free;      // the seam's figure; none: unknown
    std::optional<std::string> refused_as;  // "needs|free" sizes; none: the download completes
  };
  auto fresh = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(whole, "application/octet-stream");
  };
  auto resumed = [&](const httplib::Request&, httplib::Response& res) { partial(res, whole, 400); };
  // Announces one and a half GiB without sending any of it. The refusal has to come from the head
  // alone, so the test needs neither the disk space nor the time.
  auto huge = [](const httplib::Request&, httplib::Response& res) {
    serve_pieces(res, {}, 0ms, 3 * kGiB / 2);  // announced, never sent
  };
  auto chunked = [&](const httplib::Request&, httplib::Response& res) {
    serve_pieces(res, split(whole, 3), 0ms);
  };
  const Case cases[] = {
      {"a release larger than the free space", std::nullopt, huge, kGiB, "1.50 GB|1.00 GB"},
      {"one byte short of the margin", std::nullopt, fresh, 1000 + kMargin - 1, "1000 B|64.0 MB"},
      {"exactly the length and the margin", std::nullopt, fresh, 1000 + kMargin, std::nullopt},
      {"a resumed download needs only the missing bytes", whole.substr(0, 400), resumed,
       600 + kMargin, std::nullopt},
      {"a resumed download one byte short", whole.substr(0, 400), resumed, 599 + kMargin,
       "600 B|64.0 MB"},
      // Without a length the margin is all there is to measure against.
      {"no length, the margin and the body free", std::nullopt, chunked, 1000 + kMargin,
       std::nullopt},
      // (the first piece is what is needed; how the pieces arrive is the network's business)
      {"no length, less than the margin free", std::nullopt, chunked, kMargin - 1, "*|64.0 MB"},
      {"free space unknown", std::nullopt, fresh, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCase scripted({c.answer}, c.on_disk, "a.tar.zst");
    const fs::path& dest = scripted.dest;

    // Set by the callback below and checked only for refused downloads, where the figure decided
    // the outcome.
    bool measured_dest = false;
    auto limits = kLimits;
    // Stands in for the real measurement. It gets an open descriptor, and comparing inode numbers
    // shows that it belongs to the destination file, so the figure asked for is that of the right
    // file system.
    limits.free_space = [&](int fd) {
      struct stat open_file {
      }, at_dest{};
      measured_dest = ::fstat(fd, &open_file) == 0 && ::stat(dest.c_str(), &at_dest) == 0 &&
                      open_file.st_ino == at_dest.st_ino;
      return c.free;
    };
    auto run = scripted.download(limits);

    if (!c.refused_as) {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(slurp(dest), whole);
      continue;
    }
    const auto bar = c.refused_as->find('|');
    const std::string needs = c.refused_as->substr(0, bar);
    std::string message = no_room(scripted.dir.path(), needs, c.refused_as->substr(bar + 1));
    ASSERT_FALSE(run.result);
    // "*" stands for a size that depends on how the body arrives. The expected text is cut around
    // it: what precedes must start the error and what follows must end it. The real error then
    // replaces the pattern, so the exact checks below, including the one on the records, still
    // apply.
    if (needs == "*") {
      const auto at = message.find(" * ");
      EXPECT_TRUE(run.result.error().starts_with(message.substr(0, at + 1)) &&
                  run.result.error().ends_with(message.substr(at + 2)))
          << run.result.error();
      message = run.result.error();
    }
    EXPECT_EQ(run.result.error(), message);
    EXPECT_EQ(run.records(), (std::vector<Json>{{{"type", "error"}, {"message", message}}}));
    EXPECT_EQ(scripted.script.seen.ranges.size(), 1u);
    EXPECT_TRUE(measured_dest) << "the figure must be that of the destination's file system";
    if (c.on_disk) {
      // A refused resume must leave the 400 bytes alone, so that a later run can continue from
      // them once there is room.
      EXPECT_EQ(slurp(dest), *c.on_disk);
    }
  }
}

// A tmpfs mounted by the test: the figure is the kernel's own. Mounting needs root.
class Tmpfs {
 public:
  // Creates the folder and mounts a file system of the given size on it, for instance "1m". A
  // failure does not throw: the reason is kept from errno right after the mount, and the test
  // decides whether to skip.
  Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0700").c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree even if something
  // still uses it. Declare a Tmpfs after the ScratchDir that contains it, so that it is destroyed
  // first and the folder is free again.
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

TEST(download, a_small_file_system_refuses_what_would_fill_it) {
  const std::string whole = pattern(1000);
  Loopback lb;
  std::atomic<int> requests = 0;
  lb.server().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(whole, "application/octet-stream");
  });
  lb.start();
  ScratchDir dir;
  Tmpfs small(dir / "small", "1m");
  // A failed first mount skips the test, as it needs rights the machine may not give. Once it has
  // worked, a failure of the second is a real error and is asserted.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  Tmpfs roomy(dir / "roomy", "65m");  // the margin and one MiB
  ASSERT_TRUE(roomy.mounted()) << roomy.error();

  // 1 MiB is less than the margin alone, so even 1000 bytes are refused although they would fit.
  // The file system of 65 MiB leaves one MiB beyond the margin and accepts the same file.
  auto refused = download(lb.url("/a"), dir / "small" / "a.zip");
  const std::string message = no_room(dir / "small", "1000 B", "1.0 MB");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), message);
  EXPECT_EQ(refused.records(), (std::vector<Json>{{{"type", "error"}, {"message", message}}}));
  EXPECT_EQ(requests, 1);

  auto fits = download(lb.url("/a"), dir / "roomy" / "a.zip");
  ASSERT_TRUE(fits.result) << fits.result.error();
  EXPECT_EQ(slurp(dir / "roomy" / "a.zip"), whole);
}

// A body without a length is held to the margin as it arrives: an endless one stops when
// the free space would fall below the margin, once, with the disk-space text.
TEST(download, endless_body_without_length_stops_at_the_free_space_margin) {
  constexpr std::uint64_t kMiB = 1 << 20;
  Loopback lb;
  std::atomic<int> requests = 0;
  lb.server().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    // Held by a shared pointer because httplib calls the provider after this handler has returned.
    // The provider's copy keeps the 256 KiB piece alive for as long as the response runs.
    auto piece = std::make_shared<std::string>(pattern(256 * 1024));
    res.set_chunked_content_provider("application/octet-stream",
                                     [piece](size_t, httplib::DataSink& sink) {
                                       // The body is never marked as finished. It stops only when
                                       // a write fails, which happens once the client has closed
                                       // the connection.
                                       return sink.write(piece->data(), piece->size());
                                     });
  });
  lb.start();
  ScratchDir dir;
  const fs::path dest = dir / "a.tar.gz";
  put(dir / "mine.txt", "the user's");

  // A file system with 20 MiB beyond the margin, less what the download has written.
  int measured = 0;
  auto limits = kLimits;
  // Imitates a file system that fills up: each call takes the file's present size from a start of
  // the margin plus 20 MiB. After 5 MiB written it reports the margin plus 15 MiB, so the margin
  // is reached at 20 MiB.
  limits.free_space = [&](int fd) -> std::optional<std::uint64_t> {
    ++measured;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return kMargin + 20 * kMiB - static_cast<std::uint64_t>(st.st_size);
  };
  auto run = download(lb.url("/a"), dest, limits);

  ASSERT_FALSE(run.result);
  // What the body still brings is named apart from the margin kept (not "needs 64.0 MB more
  // but only 64.0 MB is free").
  EXPECT_TRUE(run.result.error().starts_with("Not enough disk space in " + dir.path().string() +
                                             ": the download needs "))
      << run.result.error();
  EXPECT_THAT(run.result.error(),
              ::testing::MatchesRegex(".*: the download needs [0-9.]+ (B|KB) more and keeps 64 MB "
                                      "free, but only 6[4-9]\\.[0-9] MB is free"));
  EXPECT_TRUE(run.retries().empty());
  EXPECT_EQ(requests, 1);
  const auto written = fs::file_size(dest);
  EXPECT_LE(written, 20 * kMiB);
  // Together with the upper bound this shows that the download used the room it had, stopping
  // within the last MiB before the margin and not long before it.
  EXPECT_GT(written, 19 * kMiB);
  // Measured at the head and at least every 8 MiB after it.
  EXPECT_GE(measured, 1 + static_cast<int>(written / commands::kFreeSpaceCheckEvery));
  // A neighbour in the same folder must survive: running out of room may not lead to other files
  // being removed.
  EXPECT_EQ(slurp(dir / "mine.txt"), "the user's");
}

// VELMAR_EXTRA_CA_CERTS reaches the download's client: a server signed by a company's own
// root is refused without it and trusted with it; a file that cannot be read ends the call.
TEST(download, extra_ca_certs_are_trusted_for_the_archive) {
  const std::string body = pattern(2000);
  Loopback lb(Loopback::Tls::on);
  lb.server().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  lb.start();
  ScratchDir dir;
  put(dir / "ca.pem", testing::test_pki().ca_pem);
  // Calls download_file directly because download() would hand over the test CA as its roots, and
  // the server would then be trusted in the first run too. Here the certificate can only come from
  // the variables passed in.
  auto run_with = [&](std::map<std::string, std::string> vars) {
    // The qualified name is needed because a test body is a member of a class derived from
    // testing::Test, which has a member called Run of its own.
    velmar::Run run;
    run.result =
        commands::download_file(lb.url("/a"), (dir / "a").string(),
                                [&](const DownloadEvent& e) {
                                  run.timed.push_back({e, std::chrono::steady_clock::now()});
                                },
                                {.env = testing::fake_env(vars), .limits = kLimits});
    return run;
  };

  auto refused = run_with({});
  ASSERT_FALSE(refused.result);
  EXPECT_NE(refused.result.error().find("HTTP request failed: "), std::string::npos)
      << refused.result.error();
  EXPECT_NE(refused.result.error().find("certificate"), std::string::npos)
      << refused.result.error();

  auto trusted = run_with({{http::kExtraCaVariable, (dir / "ca.pem").string()}});
  ASSERT_TRUE(trusted.result) << trusted.result.error();
  EXPECT_EQ(slurp(dir / "a"), body);

  const std::string missing = (dir / "missing.pem").string();
  auto unreadable = run_with({{http::kExtraCaVariable, missing}});
  EXPECT_EQ(unreadable.result.error(),
            "Failed to create HTTP client: VELMAR_EXTRA_CA_CERTS names " + missing +
                ", which cannot be read: " + fsx::error_text(ENOENT));
  // The unreadable file is found before the first attempt, so no event is sent at all: no retries
  // and no error record, only the returned error.
  EXPECT_TRUE(unreadable.timed.empty());
}

std::chrono::system_clock::time_point utc(std::chrono::year_month_day day, int h, int m, int s,
                                          int ms = 0) {
  // Treats the date as UTC, so the local time zone of the machine has no influence. The
  // milliseconds let a test place "now" between two full seconds.
  return std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

TEST(download, retry_after_is_read_as_seconds_or_an_http_date) {
  using namespace std::chrono;
  // A quarter second past the minute: a date 30 s ahead is 29.75 s away, waited as 30.
  const auto now = utc(2025y / March / 1, 9, 0, 0, 250);
  // No value means the header is unusable, which is different from 0, a valid request not to wait.
  // The weekday's name is not held against the date: 11 March 2025 is no Saturday, yet the line is
  // read as 10 days and 30 s, or 864 030 s. A date that does not exist, such as 30 February, is
  // refused.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"0", 0},
      {"007", 7},
      {"184467440737095516160", UINT64_MAX},  // more than fits: as long as can be
      {"Sat, 01 Mar 2025 09:00:30 GMT", 30},
      {"Saturday, 01-Mar-25 09:00:30 GMT", 30},
      {"Sat Mar  1 09:00:30 2025", 30},
      {"Sat Mar 11 09:00:30 2025", 10 * 86400 + 30},
      {"Sat, 01 Mar 2025 08:00:00 GMT", 0},  // already past
      {"Sat, 01 Mar 2025 09:00:00 GMT", 0},
      {"Monday, 01-Mar-99 09:00:00 GMT", 0},  // 2099 is more than 50 years ahead: 1999
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"30s", std::nullopt},
      {"30 ", std::nullopt},
      {std::string(41, '9'), std::nullopt},
      {"soon", std::nullopt},
      {"Sat, 1 Mar 2025 09:00:30 GMT", std::nullopt},
      {"sat, 01 mar 2025 09:00:30 gmt", std::nullopt},
      {"Sat, 01 Mar 2025 09:00:30 UTC", std::nullopt},
      {"Sat, 01 Mar 2025 09:00:30 GMT+1", std::nullopt},
      {"Sat, 30 Feb 2025 09:00:30 GMT", std::nullopt},
      {"Sat, 01 Mar 2025 24:00:00 GMT", std::nullopt},
      {"Sat, 01 Mar 2025 09:60:00 GMT", std::nullopt},
      {"Sat, 01 Mzr 2025 09:00:30 GMT", std::nullopt},
      {"Sat, 01-Mar-25 09:00:30 GMT", std::nullopt},
      {"Sat Mar 1 09:00:30 2025", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE("Retry-After: " + value);
    EXPECT_EQ(http::parse_retry_after(value, now), expected);
  }
}

// A busy server's Retry-After stretches the pause up to the cap, never shortens it; the
// record carries the pause that is then waited.
TEST(download, retry_after_of_a_busy_server_sets_the_pause) {
  using namespace std::chrono;
  const auto now = utc(2025y / March / 1, 9, 0, 0);
  // The expected delay is the server's wish, limited by the cap and never below the usual first
  // pause of 1: 30 stays 30, 3600 becomes 60 or 20 by the cap, and 0 becomes 1. An unreadable
  // value or a plain 500 also leaves 1.
  struct Case {
    int status;
    std::string retry_after;
    std::uint64_t cap;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {503, "30", 60, 30},
      {429, "Sat, 01 Mar 2025 09:00:45 GMT", 60, 45},
      {503, "3600", 60, 60},
      {429, "3600", 20, 20},
      {503, "0", 60, 1},
      {503, "Sat, 01 Mar 2025 08:00:00 GMT", 60, 1},
      {503, "in a minute", 60, 1},
      {500, "30", 60, 1},  // only a busy or rate-limiting server is listened to
  };
  const std::string whole = pattern(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with Retry-After: " + c.retry_after);
    ScriptedCase scripted({[&](const httplib::Request&, httplib::Response& res) {
                             res.status = c.status;
                             res.set_header("Retry-After", c.retry_after);
                           },
                           [&](const httplib::Request&, httplib::Response& res) {
                             res.set_content(whole, "application/octet-stream");
                           }});

    // Collects the requested pauses in place of waiting for them, so the test runs at once and can
    // compare what would have been slept.
    std::vector<milliseconds> slept;
    auto limits = kLimits;
    limits.retry_after_cap_secs = c.cap;
    // A fixed time makes the dated headers exact: 09:00:45 is 45 s after this clock's 09:00:00
    // whenever the test runs.
    limits.wall_clock = [&] { return now; };
    limits.sleep = [&](milliseconds d, std::stop_token) { slept.push_back(d); };
    auto run = scripted.download(limits);

    ASSERT_TRUE(run.result) << run.result.error();
    auto retries = run.retries();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].delay_secs, c.delay);
    EXPECT_EQ(retries[0].error, "HTTP error: " + http::status_text(c.status));
    // Checks that the pause taken matches the one reported. A delay of 45 must be slept as 45
    // times pause_unit, in a single call.
    EXPECT_EQ(slept, std::vector<milliseconds>{limits.pause_unit * static_cast<long>(c.delay)});
  }
}

// The folder of this user's own that checkpoints live in, inside the temp dir `tmp`.
fs::path private_in(const fs::path& tmp) {
  // The effective user id is part of the name, so each user gets a separate folder in a shared
  // temp dir: id 1000 gives "velmar-installer-1000".
  return tmp / ("velmar-installer-" + std::to_string(::geteuid()));
}

TEST(download_checkpoint, marks_and_checks_per_platform) {
  ScratchDir root;
  const fs::path tmp = private_in(root.path());
  // The options carry a made-up environment whose TMPDIR is the scratch folder, which keeps the
  // test away from the machine's real temp dir.
  const commands::CheckpointOptions home{testing::fake_env({{"TMPDIR", root.path().string()}})};

  EXPECT_FALSE(commands::check_download_complete("macos-arm", home));
  ASSERT_TRUE(commands::mark_download_complete("macos-arm", home));
  EXPECT_TRUE(commands::check_download_complete("macos-arm", home));
  // The record is the file's existence, not its content, so it is expected to be empty. The
  // platform is part of its name, which is why marking macos-arm says nothing about macos-intel.
  EXPECT_EQ(slurp(tmp / "velmar-studio-macos-arm.complete"), "");
  EXPECT_FALSE(commands::check_download_complete("macos-intel", home));

  // Marking again truncates whatever the file held.
  put(tmp / "velmar-studio-macos-arm.complete", "left over");
  ASSERT_TRUE(commands::mark_download_complete("macos-arm", home));
  EXPECT_EQ(slurp(tmp / "velmar-studio-macos-arm.complete"), "");

  fs::remove(tmp / "velmar-studio-macos-arm.complete");
  EXPECT_FALSE(commands::check_download_complete("macos-arm", home));

  // This TMPDIR names a folder that does not exist. The private folder cannot be made inside it,
  // so marking reports an error that names that step.
  const commands::CheckpointOptions missing_tmp{
      testing::fake_env({{"TMPDIR", (tmp / "gone").string()}})};
  auto failed = commands::mark_download_complete("macos-arm", missing_tmp);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(
      "Failed to write checkpoint file: Cannot make a private temporary folder: "))
      << failed.error();
}

TEST(download_checkpoint, platform_names_cannot_leave_the_temp_dir) {
  ScratchDir root;
  fs::create_directories(root / "tmp");
  const commands::CheckpointOptions home{testing::fake_env({{"TMPDIR", (root / "tmp").string()}})};
  // A file that "velmar-studio-/../../outside.complete" would reach from the temp dir.
  fs::create_directories(root / "tmp" / "velmar-studio-");
  put(root / "outside.complete", "");

  // The last name is built with an explicit length of 5. From the bare literal the string would
  // end at the zero byte and become "arm", a name with nothing wrong in it.
  const std::vector<std::string> platforms{"/../../outside", "a/b", "..", std::string("arm\0x", 5)};
  for (const auto& platform : platforms) {
    SCOPED_TRACE(platform);
    EXPECT_EQ(commands::mark_download_complete(platform, home).error(),
              "Failed to write checkpoint file: invalid platform name");
    EXPECT_FALSE(commands::check_download_complete(platform, home));
  }
  // The one entry is the folder made above. The names are thus turned down before anything is
  // created, the private folder included.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "tmp"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(root / "tmp" / "velmar-studio-"));
  EXPECT_TRUE(fs::is_empty(root / "tmp" / "velmar-studio-"));
}

TEST(download_checkpoint, planted_entries_are_no_record_and_are_left_alone) {
  struct Case {
    Planted what;
    std::string error;
  };
  const Case cases[] = {
      {Planted::link, fsx::error_text(ELOOP)},
      {Planted::dangling_link, fsx::error_text(ELOOP)},
      {Planted::hard_link, "has another name"},
      {Planted::fifo, fsx::error_text(ENXIO)},
      {Planted::fifo_with_reader, "not a regular file"},
      {Planted::foreign_file, "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::planted_name(c.what));
    ScratchDir root;
    const fs::path tmp = private_in(root.path());
    // The private folder is made in advance, open to its owner only, because the entries have to
    // be planted at the very path where the checkpoint will be looked for.
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::owner_all);
    const commands::CheckpointOptions home{testing::fake_env({{"TMPDIR", root.path().string()}})};
    const fs::path at = tmp / "velmar-studio-macos-arm.complete";
    const fs::path decoy = tmp / "decoy";
    auto planted = testing::plant(c.what, at, decoy, "keep me");
    if (!planted) continue;

    // Checked before and after the attempt to mark. What was planted must not pass for a finished
    // download, and the failed marking must not have turned it into one.
    EXPECT_FALSE(commands::check_download_complete("macos-arm", home));
    // An open of a FIFO could block: a hang must fail, not hold the run.
    EXPECT_EQ(testing::within_limit([&]() -> std::string {
                auto r = commands::mark_download_complete("macos-arm", home);
                return r ? "marked" : r.error();
              }),
              "Failed to write checkpoint file: " + c.error);
    // As in the download test, the FIFO's reader is let go only after the marking has returned, so
    // that the open finds a reader and the refusal comes from the file's type.
    planted->reader.reset();
    EXPECT_EQ(slurp(decoy), "keep me");
    EXPECT_FALSE(fs::exists(testing::missing_target(decoy)));
    EXPECT_FALSE(commands::check_download_complete("macos-arm", home));
  }
}

TEST(download, invoke_streams_records_and_checkpoints) {
  const std::string body = pattern(5000);
  Loopback lb;
  lb.server().Get("/a.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  lb.start();
  testing::Sandbox sandbox;
  const fs::path tmp = sandbox.tmp();
  auto invoke = [&](const std::string& command, const std::string& args) {
    return testing::invoke_installer(command, args, sandbox.vars());
  };
  const std::string dest = (tmp / "velmar-studio-linux-x64-0123456789ab.tar.gz").string();

  // The arguments are put together as JSON text, and 7 is the channel number that the streamed
  // lines must carry back. The URL and the path are inserted unescaped, so they must not contain
  // quotes or backslashes.
  auto r = invoke("download_file", R"({"url":")" + lb.url("/a.tar.gz") + R"(","dest":")" + dest +
                                       R"(","onProgress":{"__channel":7}})");
  EXPECT_EQ(r.status, 0);
  const auto lines = r.lines();
  // The order is fixed: the progress record, the done record, the line that closes the channel,
  // and the reply last. A successful download replies with a null "ok", as it has no value to
  // return.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["channel"], 7);
  EXPECT_EQ(lines[0]["record"]["type"], "progress");
  EXPECT_EQ(lines[0]["record"]["downloaded"], 5000);
  EXPECT_EQ(lines[1]["record"], (Json{{"type", "done"}}));
  EXPECT_EQ(lines[2], (Json{{"channel", 7}, {"end", 2}}));
  EXPECT_EQ(lines[3], (Json{{"reply", 1}, {"ok", nullptr}}));
  EXPECT_EQ(slurp(dest), body);

  // A finished download does not set the checkpoint by itself. The answer stays false until the
  // separate mark command has run, and then turns true for this platform.
  EXPECT_EQ(invoke("check_download_complete", R"({"platform":"linux-x64"})").lines().back()["ok"],
            false);
  EXPECT_EQ(invoke("mark_download_complete", R"({"platform":"linux-x64"})").status, 0);
  EXPECT_EQ(invoke("check_download_complete", R"({"platform":"linux-x64"})").lines().back()["ok"],
            true);
  auto bad = invoke("mark_download_complete", R"({"platform":"../x"})");
  // A refused command ends with status 1 and gives its error text as "err" in the last line, where
  // a success has "ok".
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.lines().back()["err"], "Failed to write checkpoint file: invalid platform name");
}

}  // namespace
}  // namespace velmar
