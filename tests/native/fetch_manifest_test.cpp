// fetch_manifest against loopback servers: reading rules, error classes, limits, TLS.
#include "commands/fetch_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>

#include "invoke.hpp"
#include "loopback.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::test_pki;

constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// For the cases that must run into the time limit; the others keep the real one.
const commands::ManifestLimits kShort{300ms};

// Serves each document under its own path.
class Documents {
 public:
  explicit Documents(Loopback::Tls tls = Loopback::Tls::off) : lb_(tls) {
    lb_.server().Get(R"(/doc/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(docs_.at(std::stoul(req.matches[1])), "application/json");
    });
  }
  // Its path on the server.
  std::string add(std::string body) {
    docs_.push_back(std::move(body));
    return "/doc/" + std::to_string(docs_.size() - 1);
  }
  void start() { lb_.start(); }
  std::string url(const std::string& path) const { return lb_.url(path); }

 private:
  std::vector<std::string> docs_;
  Loopback lb_;
};

std::string entry(const std::string& size, const std::string& extra = "") {
  return R"({"url":"https://dl.velmar.invalid/a.tar.zst","sha256":")" + std::string(kSha) +
         R"(","size":)" + size + extra + "}";
}

TEST(fetch_manifest, keeps_known_members_and_drops_the_rest) {
  Documents docs;
  struct Case {
    const char* name;
    std::string body;
    std::string returned;
  };
  const std::string arm = R"({"url":"https://dl.velmar.invalid/a.tar.zst","sha256":")" +
                          std::string(kSha) + R"(","size":123})";
  const Case cases[] = {
      {"extra members at both levels",
       R"({"channel":"stable","version":"1.4.2","platforms":{"macos-arm":)" +
           entry("123", R"(,"signature":{"k":1})") + R"(},"notes":[1,2]})",
       R"({"version":"1.4.2","platforms":{"macos-arm":)" + arm + "}}"},
      {"empty platforms", R"({"version":"1.4.2","platforms":{}})",
       R"({"version":"1.4.2","platforms":{}})"},
      {"contents are not checked",
       R"({"version":"","platforms":{"x":{"url":"ftp://a","sha256":"z","size":0}}})",
       R"({"version":"","platforms":{"x":{"url":"ftp://a","sha256":"z","size":0}}})"},
      {"largest size, trailing whitespace",
       R"({"version":"2","platforms":{"linux-x64":)" + entry("18446744073709551615") + "}}\n\t ",
       R"({"version":"2","platforms":{"linux-x64":{"url":"https://dl.velmar.invalid/a.tar.zst","sha256":")" +
           std::string(kSha) + R"(","size":18446744073709551615}}})"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(docs.add(c.body));
  docs.start();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto m = commands::fetch_manifest(docs.url(paths[i]), {}, test_pki().ca_pem);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(json::dump(Json(*m)), cases[i].returned);
  }
}

TEST(fetch_manifest, malformed_documents_are_parse_errors) {
  Documents docs;
  const std::pair<const char*, std::string> cases[] = {
      {"size as a string", R"({"version":"1","platforms":{"p":)" + entry(R"("123")") + "}}"},
      {"negative size", R"({"version":"1","platforms":{"p":)" + entry("-1") + "}}"},
      {"fractional size", R"({"version":"1","platforms":{"p":)" + entry("1.5") + "}}"},
      {"size beyond 64 bits",
       R"({"version":"1","platforms":{"p":)" + entry("18446744073709551616") + "}}"},
      {"entry without sha256", R"({"version":"1","platforms":{"p":{"url":"u","size":1}}})"},
      {"url not a string", R"({"version":"1","platforms":{"p":{"url":7,"sha256":"s","size":1}}})"},
      {"version given twice", R"({"version":"1","version":"2","platforms":{}})"},
      {"duplicate member in an entry",
       R"({"version":"1","platforms":{"p":{"url":"u","url":"v","sha256":"s","size":1}}})"},
      {"version a number", R"({"version":1,"platforms":{}})"},
      {"platforms missing", R"({"version":"1"})"},
      {"platforms an array", R"({"version":"1","platforms":[]})"},
      {"not an object", R"(["version"])"},
      {"a second value", R"({"version":"1","platforms":{}} {})"},
      {"HTML page", "<!doctype html><html><body>Maintenance</body></html>"},
      {"empty body", ""},
      {"repeated empty key", R"({"version":"1","platforms":{},"":1,"":2})"},
      {"repeated empty key in an entry",
       R"({"version":"1","platforms":{"p":{"url":"u","sha256":"s","size":1,"":0,"":0}}})"},
      // Copying or freeing a tree this deep would recurse once per level.
      {"100,000 levels in an unknown member", R"({"x":)" + std::string(100'000, '[') +
                                                  std::string(100'000, ']') +
                                                  R"(,"version":"1","platforms":{}})"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(docs.add(c.second));
  docs.start();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    auto m = commands::fetch_manifest(docs.url(paths[i]), {}, test_pki().ca_pem);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("Manifest JSON parse error: ")) << m.error();
    EXPECT_GT(m.error().size(), std::string("Manifest JSON parse error: ").size());
  }
}

// The body is bounded: a document beyond the bound is refused with the parse-error prefix,
// and the rest of it is not read, whether its length is announced or not.
TEST(fetch_manifest, body_is_bounded) {
  const std::string good = R"({"version":"1","platforms":{}})";
  const size_t bound = commands::ManifestLimits{}.max_body;
  ASSERT_EQ(bound, size_t{1} << 20);
  std::atomic<size_t> streamed = 0;
  Loopback lb;
  lb.server().Get("/at-bound", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(good + std::string(bound - good.size(), ' '), "application/json");
  });
  lb.server().Get("/over-bound", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(good + std::string(bound - good.size() + 1, ' '), "application/json");
  });
  // Endless, chunked: only the bound ends it before the time limit.
  lb.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       static const std::string block(64 * 1024, ' ');
                                       if (offset == 0) sink.write(good.data(), good.size());
                                       streamed = offset;
                                       return sink.write(block.data(), block.size());
                                     });
  });
  lb.start();

  auto at = commands::fetch_manifest(lb.url("/at-bound"), {}, test_pki().ca_pem);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->version, "1");

  const std::string refused = "Manifest JSON parse error: body larger than 1048576 bytes";
  EXPECT_EQ(commands::fetch_manifest(lb.url("/over-bound"), {}, test_pki().ca_pem), fail(refused));
  EXPECT_EQ(commands::fetch_manifest(lb.url("/endless"), {}, test_pki().ca_pem), fail(refused));
  // What the server got out before the connection closed: the bound and socket buffers.
  EXPECT_LT(streamed.load(), 64 * bound);
}

TEST(fetch_manifest, failures_carry_their_class_prefix) {
  const std::string good = R"({"version":"1","platforms":{}})";
  Loopback lb;
  lb.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  lb.server().Get("/unavailable",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // Both answer with a valid document in the end: only the time limit can fail them.
  lb.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    lb.hold();
    res.set_content(good, "application/json");
  });
  lb.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write(good.data(), 5);
                                       lb.hold();
                                       sink.write(good.data() + 5, good.size() - 5);
                                       sink.done();
                                       return true;
                                     });
  });
  lb.start();
  Loopback closed;
  closed.start();
  const std::string refused = closed.url("/m");
  closed.server().stop();

  struct Case {
    std::string url;
    std::string expected;
    commands::ManifestLimits limits;
  };
  const Case cases[] = {
      {lb.url("/missing"), "Manifest HTTP error: 404 Not Found", {}},
      {lb.url("/unavailable"), "Manifest HTTP error: 503 Service Unavailable", {}},
      {lb.url("/silent"), "Manifest fetch failed: ", kShort},
      {lb.url("/stalls"), "Manifest JSON parse error: ", kShort},
      {refused, "Manifest fetch failed: ", {}},
      {"https://", "Manifest fetch failed: builder error", {}},
  };
  for (const auto& [url, expected, limits] : cases) {
    SCOPED_TRACE(url);
    auto m = commands::fetch_manifest(url, {}, test_pki().ca_pem, limits);
    ASSERT_FALSE(m);
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(m.error().starts_with(expected)) << m.error();
      EXPECT_GT(m.error().size(), expected.size());
    } else {
      EXPECT_EQ(m.error(), expected);
    }
  }
}

TEST(fetch_manifest, follows_a_redirect_to_another_https_server) {
  Documents target(Loopback::Tls::on);
  const std::string path = target.add(R"({"version":"9.9.9","platforms":{}})");
  target.start();
  const std::string final_url = target.url(path);
  Loopback origin(Loopback::Tls::on);
  origin.server().Get(
      "/studio/manifest.json",
      [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(final_url); });
  origin.start();

  auto m = commands::fetch_manifest(origin.url("/studio/manifest.json"), {}, test_pki().ca_pem);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "9.9.9");
}

TEST(fetch_manifest, tls_is_checked_against_the_roots_it_is_given) {
  Documents docs(Loopback::Tls::on);
  const std::string path = docs.add(R"({"version":"1.0.0","platforms":{}})");
  docs.start();
  const std::string url = docs.url(path);

  auto trusted = commands::fetch_manifest(url, {}, test_pki().ca_pem);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->version, "1.0.0");

  auto unknown = commands::fetch_manifest(url, {}, test_pki().other_ca_pem);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("Manifest fetch failed: ")) << unknown.error();
  EXPECT_NE(unknown.error().find("certificate"), std::string::npos) << unknown.error();
}

TEST(fetch_manifest, invoke_replies_with_the_manifest_object) {
  Documents docs;
  const std::string path =
      docs.add(R"({"version":"1.4.2","extra":true,"platforms":{"linux-x64":)" + entry("42") + "}}");
  docs.start();
  const std::string url = docs.url(path);

  const auto [status, out] = testing::invoke_installer("fetch_manifest", Json{{"url", url}});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, R"({"reply":1,"ok":{"version":"1.4.2","platforms":{"linux-x64":)" + entry("42") +
                     "}}}\n");
}

}  // namespace
}  // namespace velmar
