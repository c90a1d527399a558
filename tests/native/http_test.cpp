// The HTTPS client layer: what goes on the wire, which servers are trusted, and how a
// request ends.
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <thread>

#include "loopback.hpp"
#include "support/fs.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::test_pki;

// What one request left behind. Status stays 0 and body empty if the request ends before a head is
// handed over.
struct Fetched {
  http::Ending end;
  long status = 0;
  std::string body;
};

// Builds a new client for each call, so no connection or setting carries over from one fetch to
// the next, and environment variables changed beforehand are in place when the client is built.
Fetched fetch(const http::Settings& settings, http::Request request) {
  auto client = http::Client::build(settings);
  EXPECT_TRUE(client) << client.error();
  Fetched f;
  f.end = client->get(
      request,
      [&](const http::Head& h) {
        f.status = h.status;
        return http::Next::more;
      },
      [&](std::string_view chunk) {
        f.body.append(chunk);
        return http::Next::more;
      });
  return f;
}

// Hands the view on without copying the text, so the string behind `pem` has to outlive the use of
// these settings.
http::Settings trusting(std::string_view pem) {
  return {.roots_pem = pem};
}

TEST(http, status_text_uses_standard_reason_phrases) {
  // A code without a standard phrase gives the bare number, with no trailing space: 599 becomes
  // "599".
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {503, "503 Service Unavailable"},
      {599, "599"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(http::status_text(code), text);
}

TEST(http, url_that_cannot_be_built_fails_with_builder_error) {
  // Each entry breaks a different rule: no text, no scheme, no host, a scheme other than http or
  // https, a space in the host, or a port above 65535.
  const char* urls[] = {
      "",
      "not a url",
      "http://",
      "/studio/manifest.json",
      "ftp://127.0.0.1/archive.zip",
      "file:///etc/passwd",
      "https://exa mple.com/",
      "https://127.0.0.1:99999/",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto f = fetch({}, {.url = url});
    EXPECT_EQ(f.end.outcome, http::Outcome::failed);
    // No head and the same fixed error text for all of them: the URL is rejected before there is a
    // server to talk to.
    EXPECT_FALSE(f.end.head_received);
    EXPECT_EQ(f.end.error, "builder error");
  }
}

TEST(http, request_carries_only_accept_host_and_range) {
  Loopback lb;
  // A multimap, so a header that is sent twice shows up twice and breaks the comparison.
  std::multimap<std::string, std::string> seen;
  lb.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    // Entries with these prefixes are added by httplib on the server side and are not part of the
    // request as sent.
    for (const auto& [k, v] : req.headers)
      if (!k.starts_with("REMOTE_") && !k.starts_with("LOCAL_")) seen.emplace(k, v);
    res.set_content("x", "text/plain");
  });
  lb.start();

  for (bool with_range : {false, true}) {
    SCOPED_TRACE(with_range);
    // The handler adds to one shared map, so without this the second round would still hold the
    // headers of the first.
    seen.clear();
    http::Request req{.url = lb.url("/a")};
    if (with_range) req.range = "bytes=400-";
    auto f = fetch({}, req);
    ASSERT_EQ(f.end.outcome, http::Outcome::completed) << f.end.error;
    std::multimap<std::string, std::string> expected{{"Accept", "*/*"},
                                                     {"Host", lb.url("").substr(7)}};
    if (with_range) expected.emplace("Range", "bytes=400-");
    EXPECT_EQ(seen, expected);
  }
}

// The final head carries the length (not for a chunked body) and the range as sent; two
// Content-Range fields make the range empty, which no reader takes for a range.
TEST(http, head_reports_length_and_range) {
  Loopback lb;
  lb.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
    testing::take_over_ranges(req);
    res.status = 206;
    res.set_header("Content-Range", "bytes 4-8/9");
    res.set_content("01234", "text/plain");
  });
  lb.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    testing::serve_pieces(res, {"ab", "cd"}, 0ms);
  });
  lb.server().Get("/two-ranges", [](const httplib::Request& req, httplib::Response& res) {
    testing::take_over_ranges(req);
    res.status = 206;
    // Adds to the header multimap directly, so that the response goes out with two fields of the
    // same name that contradict each other.
    res.headers.emplace("Content-Range", "bytes 0-4/9");
    res.headers.emplace("Content-Range", "bytes 4-8/9");
    res.set_content("01234", "text/plain");
  });
  lb.start();
  // The optionals keep "absent" apart from "empty": a missing Content-Range is nullopt, while two
  // conflicting ones give an empty string.
  struct Case {
    const char* path;
    std::optional<std::uint64_t> length;
    std::optional<std::string> range;
  };
  const Case cases[] = {
      {"/sized", 5, "bytes 4-8/9"},
      {"/chunked", std::nullopt, std::nullopt},
      {"/two-ranges", 5, ""},
  };
  // One client serves all the cases, and /chunked comes right after /sized. A length or range left
  // over from the earlier response would show up there.
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Head head;
    auto end = client->get(
        {.url = lb.url(c.path)},
        [&](const http::Head& h) {
          head = h;
          return http::Next::more;
        },
        [](std::string_view) { return http::Next::more; });
    EXPECT_EQ(end.outcome, http::Outcome::completed) << end.error;
    EXPECT_EQ(head.content_length, c.length);
    EXPECT_EQ(head.content_range, c.range);
  }
}

TEST(http, follows_ten_redirects_but_not_eleven) {
  Loopback lb;
  // /hop/N redirects to /hop/N-1 and answers at 0, so N is the number of redirects: /hop/10 takes
  // ten redirects and eleven requests.
  lb.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/hop/" + std::to_string(left - 1));
  });
  lb.start();

  auto ten = fetch({}, {.url = lb.url("/hop/10")});
  EXPECT_EQ(ten.end.outcome, http::Outcome::completed) << ten.end.error;
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.body, "arrived");

  auto eleven = fetch({}, {.url = lb.url("/hop/11")});
  EXPECT_EQ(eleven.end.outcome, http::Outcome::failed);
  // The redirect responses do have heads, but those do not count. The flag stands for the final
  // response, which was never reached.
  EXPECT_FALSE(eleven.end.head_received);
  EXPECT_NE(eleven.end.error.find("redirect"), std::string::npos) << eleven.end.error;
}

TEST(http, internal_addresses_are_loopback_link_local_and_private) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"151.101.1.1", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"fc12::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"2606:4700::1", false},
      {"", true},
      {"not an address", true},
  };
  for (auto [address, internal] : cases)
    EXPECT_EQ(http::is_internal_address(address), internal) << address;
}

// Two plain servers on loopback, one of which the client is told to take as outside.
TEST(http, a_redirect_from_outside_to_an_internal_address_is_refused) {
  Loopback inside, outside;
  // Counts requests that arrive at the inner server. It is atomic because the handler runs on a
  // server thread.
  std::atomic<int> inside_hits = 0;
  inside.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++inside_hits;
    res.set_content("internal", "text/plain");
  });
  inside.start();
  outside.server().Get("/to-inside", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(inside.url("/secret"));
  });
  outside.server().Get("/to-outside", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/there");
  });
  outside.server().Get("/there", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("public", "text/plain");
  });
  outside.start();
  const std::string outside_url = outside.url("/");
  // The last colon stands before the port, and stol stops at the slash that follows it.
  const long outside_port = std::stol(outside_url.substr(outside_url.rfind(':') + 1));
  const http::Settings settings{
      .internal_address = [&](std::string_view, long port) { return port != outside_port; }};

  auto refused = fetch(settings, {.url = outside.url("/to-inside")});
  EXPECT_EQ(refused.end.outcome, http::Outcome::failed);
  EXPECT_FALSE(refused.end.head_received);
  EXPECT_EQ(refused.end.error, "redirect from a public address to 127.0.0.1 refused");
  // The refusal comes before the second request goes out; an error raised after the fact would
  // leave a hit here.
  EXPECT_EQ(inside_hits, 0);

  // The relative target stays on the outside server, so this hop goes from public to public and is
  // allowed.
  auto public_hop = fetch(settings, {.url = outside.url("/to-outside")});
  EXPECT_EQ(public_hop.end.outcome, http::Outcome::completed) << public_hop.end.error;
  EXPECT_EQ(public_hop.body, "public");

  // A request that starts inside may go anywhere inside.
  Loopback entry;
  entry.server().Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(inside.url("/secret"));
  });
  entry.start();
  // Default settings, so the real address check applies. Both servers are on loopback, which makes
  // this internal to internal.
  auto local = fetch({}, {.url = entry.url("/go")});
  EXPECT_EQ(local.end.outcome, http::Outcome::completed) << local.end.error;
  EXPECT_EQ(local.body, "internal");
}

TEST(http, a_request_that_started_as_https_follows_redirects_to_https_only) {
  // `secure` sends the redirects; `plain` and `target` are the two places they lead to, one
  // without TLS and one with it.
  Loopback plain, secure(Loopback::Tls::on), target(Loopback::Tls::on);
  std::atomic<int> plain_hits = 0;
  plain.server().Get("/m", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("downgraded", "text/plain");
  });
  plain.start();
  target.server().Get("/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("kept secure", "text/plain");
  });
  target.start();
  secure.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/m"));
  });
  secure.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target.url("/m"));
  });
  secure.start();

  auto refused = fetch(trusting(test_pki().ca_pem), {.url = secure.url("/to-http")});
  EXPECT_EQ(refused.end.outcome, http::Outcome::failed);
  EXPECT_FALSE(refused.end.head_received);
  EXPECT_EQ(refused.end.error, "redirect from https to a plain address refused");
  // The plain server saw no request, so nothing of the call went out unencrypted.
  EXPECT_EQ(plain_hits, 0);

  auto kept = fetch(trusting(test_pki().ca_pem), {.url = secure.url("/to-https")});
  EXPECT_EQ(kept.end.outcome, http::Outcome::completed) << kept.end.error;
  EXPECT_EQ(kept.body, "kept secure");

  // Plain http may still go on to https.
  Loopback upgrade;
  upgrade.server().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target.url("/m"));
  });
  upgrade.start();
  // The test CA is needed although the first URL is plain, because the second hop is TLS and its
  // certificate is checked.
  auto upgraded = fetch(trusting(test_pki().ca_pem), {.url = upgrade.url("/up")});
  EXPECT_EQ(upgraded.end.outcome, http::Outcome::completed) << upgraded.end.error;
  EXPECT_EQ(upgraded.body, "kept secure");
}

TEST(http, server_certificates_are_checked_against_the_given_roots) {
  Loopback lb(Loopback::Tls::on);
  lb.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  lb.start();

  auto ok = fetch(trusting(test_pki().ca_pem), {.url = lb.url("/a")});
  EXPECT_EQ(ok.end.outcome, http::Outcome::completed) << ok.end.error;
  EXPECT_EQ(ok.body, "secret");

  // Neither an unrelated CA nor the built-in public roots vouch for the test server, even
  // where OpenSSL's own default locations would.
  testing::ScopedEnv cert_file("SSL_CERT_FILE", (test_pki().dir / "ca.pem").string());
  // Both variables lead to the CA that does vouch for this server. If the client consulted them,
  // the two fetches below would succeed.
  testing::ScopedEnv cert_dir("SSL_CERT_DIR", test_pki().dir.path().string());
  // The first settings hold a valid but unrelated root, the second fall back to the built-in ones.
  // Both must end with a certificate error and before any of the body is delivered.
  for (auto settings : {trusting(test_pki().other_ca_pem), http::Settings{}}) {
    auto refused = fetch(settings, {.url = lb.url("/a")});
    EXPECT_EQ(refused.end.outcome, http::Outcome::failed);
    EXPECT_FALSE(refused.end.head_received);
    EXPECT_EQ(refused.body, "");
    EXPECT_NE(refused.end.error.find("certificate"), std::string::npos) << refused.end.error;
  }
}

TEST(http, built_in_roots_are_a_pem_bundle) {
  const auto roots = http::builtin_roots();
  EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----"));
  // A lower bound well above the size of a usual single certificate, so a bundle cut down to its
  // first entry fails.
  EXPECT_GT(roots.size(), 10'000u);
}

TEST(http, proxy_variables_are_honoured) {
  Loopback proxy;
  std::vector<std::string> proxied;
  proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // A client sends the whole URL as the request target to an HTTP proxy, so this records where
    // the request was meant to go.
    proxied.push_back(req.target);
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  Loopback origin;
  origin.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  origin.start();

  // Clears what the surrounding environment may have set, so that only the variables set below
  // decide the route. It also shows that the upper-case HTTP_PROXY works alone.
  testing::ScopedEnv lower("http_proxy", std::nullopt);
  testing::ScopedEnv all("ALL_PROXY", std::nullopt);
  testing::ScopedEnv all_lower("all_proxy", std::nullopt);
  testing::ScopedEnv no_lower("no_proxy", std::nullopt);
  testing::ScopedEnv upper("HTTP_PROXY", proxy.url(""));
  {
    testing::ScopedEnv none("NO_PROXY", std::nullopt);
    // Names under .invalid are reserved and never resolve. The answer can only come through the
    // proxy, which is given the name and not an address.
    auto f = fetch({}, {.url = "http://release.velmar.invalid/studio/manifest.json"});
    EXPECT_EQ(f.end.outcome, http::Outcome::completed) << f.end.error;
    EXPECT_EQ(f.body, "via proxy");
    EXPECT_EQ(proxied,
              std::vector<std::string>{"http://release.velmar.invalid/studio/manifest.json"});
  }
  {
    // Names the host without a port, yet it exempts the origin server on whatever port it listens.
    testing::ScopedEnv bypass("NO_PROXY", "127.0.0.1");
    auto f = fetch({}, {.url = origin.url("/direct")});
    EXPECT_EQ(f.body, "direct");
    // Still the one entry from the block above: the second request did not pass through the proxy.
    EXPECT_EQ(proxied.size(), 1u);
  }
}

// Each way of being cut short has its own outcome: a deadline gives expired, the client's total
// limit gives failed, a pause in the data gives stalled and a stop request gives cancelled.
TEST(http, limits_end_a_request_where_it_stands) {
  Loopback lb;
  lb.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    lb.hold();
    res.set_content("late", "text/plain");
  });
  lb.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // httplib calls the provider again after each write. At offset 0 it sends five bytes; on the
      // next call the offset is 5, so it holds the connection open and the body never ends.
      if (offset > 0) {
        lb.hold();
        return false;
      }
      return sink.write("first", 5);
    });
  });
  lb.start();

  // The deadline is a point in time given with the request, unlike `total_limit` below, which is a
  // duration set on the client.
  auto expired = fetch({}, {.url = lb.url("/silent"), .deadline = http::Clock::now() + 200ms});
  EXPECT_EQ(expired.end.outcome, http::Outcome::expired);
  EXPECT_FALSE(expired.end.head_received);

  auto total =
      fetch({.roots_pem = test_pki().ca_pem, .total_limit = 200ms}, {.url = lb.url("/silent")});
  // Reported as an ordinary failure and not as expired, although both are limits on time; only the
  // error text says that it timed out.
  EXPECT_EQ(total.end.outcome, http::Outcome::failed);
  EXPECT_FALSE(total.end.head_received);
  EXPECT_NE(total.end.error.find("timed out"), std::string::npos) << total.end.error;

  auto stalled = fetch({}, {.url = lb.url("/stalls"), .stall_limit = 200ms});
  EXPECT_EQ(stalled.end.outcome, http::Outcome::stalled);
  EXPECT_TRUE(stalled.end.head_received);
  // Data that arrived before the stall has already been handed to the callback and is kept.
  EXPECT_EQ(stalled.body, "first");

  // Declared before the thread that uses it. Destruction runs in reverse, so the jthread is joined
  // before the stop source goes away.
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // No limit is set here, so only the stop request from the other thread can end the wait.
  auto cancelled = fetch({}, {.url = lb.url("/silent"), .stop = stop.get_token()});
  EXPECT_EQ(cancelled.end.outcome, http::Outcome::cancelled);
}

// The stall limit runs from the start of the request until the head is whole: a server
// that says nothing, or trickles its head line by line, is as stuck as one that stops
// sending its body.
TEST(http, stall_limit_covers_the_response_head) {
  testing::StuckHeads stuck;
  for (const std::string& url : stuck.urls()) {
    SCOPED_TRACE(url);
    const auto start = http::Clock::now();
    // The deadline is a backstop: if the stall limit did not work, the request would end as
    // expired after 20 seconds instead of hanging the test.
    auto f = fetch({}, {.url = url, .stall_limit = 300ms, .deadline = start + 20s});
    EXPECT_EQ(f.end.outcome, http::Outcome::stalled);
    EXPECT_FALSE(f.end.head_received);
    // Far above the 300 ms limit, to allow for slow machines, but below the deadline of 20
    // seconds.
    EXPECT_LT(http::Clock::now() - start, 10s);
  }
  // Exactly one connection: a stalled request is not tried again on a new one.
  EXPECT_EQ(stuck.trickling_connections(), 1);
}

// A company's own root, named by VELMAR_EXTRA_CA_CERTS, is trusted besides the built-in
// roots; a setting that cannot be used fails the client, naming the variable.
TEST(http, extra_ca_certs_are_trusted_besides_the_built_in_roots) {
  Loopback lb(Loopback::Tls::on);
  lb.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("inspected", "text/plain");
  });
  lb.start();
  testing::ScratchDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const std::string ca = file("ca.pem", test_pki().ca_pem);
  // The matching CA comes last, after a comment line and an unrelated certificate. Reading must
  // skip text outside the PEM blocks and go on past the first certificate.
  const std::string bundle =
      file("bundle.pem", "# company roots\n" + test_pki().other_ca_pem + test_pki().ca_pem);
  // With nullopt the variable is left out altogether, which is not the same input as an empty
  // value.
  auto with = [](std::optional<std::string> value) {
    std::map<std::string, std::string> vars;
    if (value) vars[http::kExtraCaVariable] = *value;
    return http::Settings{.env = testing::fake_env(vars)};
  };

  // Unset and empty behave alike: no extra root is added and the client still builds. A readable
  // but unrelated root also builds. In all three cases the failure comes later, when the server's
  // certificate is checked.
  for (auto value : {std::optional<std::string>(), std::optional<std::string>(""),
                     std::optional(file("other.pem", test_pki().other_ca_pem))}) {
    auto refused = fetch(with(value), {.url = lb.url("/a")});
    EXPECT_EQ(refused.end.outcome, http::Outcome::failed);
    EXPECT_NE(refused.end.error.find("certificate"), std::string::npos) << refused.end.error;
  }
  for (const auto& value : {ca, bundle}) {
    SCOPED_TRACE(value);
    auto ok = fetch(with(value), {.url = lb.url("/a")});
    EXPECT_EQ(ok.end.outcome, http::Outcome::completed) << ok.end.error;
    EXPECT_EQ(ok.body, "inspected");
  }

  const std::string named = std::string(http::kExtraCaVariable) + " names ";
  const std::string missing = (dir / "missing.pem").string();
  const std::string empty = file("empty.pem", "");
  const std::string text = file("text.pem", "not a certificate\n");
  // A good certificate followed by a bad block. One unreadable entry fails the whole file; the
  // good one is not used on its own.
  const std::string broken =
      file("broken.pem",
           test_pki().ca_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::pair<std::string, std::string> unusable[] = {
      {missing, named + missing + ", which cannot be read: " + fsx::error_text(ENOENT)},
      {empty, named + empty + ", which holds no PEM certificate"},
      {text, named + text + ", which holds no PEM certificate"},
      {broken, named + broken + ", which holds a certificate that cannot be read"},
      {dir.path().string(), named + dir.path().string() + ", which is not a regular file"},
  };
  // No request is made: an unusable setting is reported when the client is built, with the
  // variable and the path in the message, so the cause does not surface later as a puzzling
  // certificate error.
  for (const auto& [value, error] : unusable) {
    SCOPED_TRACE(value);
    auto client = http::Client::build(with(value));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), error);
  }
  // A loopback call speaks plain HTTP to this machine: the setting does not concern it.
  EXPECT_TRUE(http::Client::build({.env = with(missing).env, .direct = true}));
}

TEST(http, a_callback_can_stop_the_transfer) {
  Loopback lb;
  lb.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // 1 << 20 bytes, 1 MiB, chosen to be more than one chunk, so that stopping after the first
    // leaves a part undelivered.
    res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
  });
  lb.start();
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  size_t got = 0;
  auto end = client->get(
      {.url = lb.url("/big")}, [](const http::Head&) { return http::Next::more; },
      [&](std::string_view chunk) {
        got += chunk.size();
        // Stops at the first chunk, so `got` ends up above 0 but below 1,048,576.
        return http::Next::stop;
      });
  EXPECT_EQ(end.outcome, http::Outcome::stopped);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, size_t{1} << 20);

  // The same client serves the next request.
  end = client->get(
      {.url = lb.url("/big")},
      [](const http::Head& h) { return h.status == 200 ? http::Next::stop : http::Next::more; },
      [](std::string_view) { return http::Next::more; });
  EXPECT_EQ(end.outcome, http::Outcome::stopped);
  // This time the stop comes from the head callback. The head still counts as received, since it
  // was delivered before the callback chose to stop.
  EXPECT_TRUE(end.head_received);
}

}  // namespace
}  // namespace velmar
