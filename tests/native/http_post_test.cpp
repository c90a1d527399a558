// POST, the Accept header, loopback without proxies, and which failures count as "could not
// connect or timed out".
#include <gtest/gtest.h>

#include <map>

#include "launcher_fixtures.hpp"
#include "loopback.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::RefusingPort;
using testing::ScopedEnv;

// A status of 0 means that no response head was handed over.
struct Answer {
  http::Ending end;
  long status = 0;
};

// Sends one request and drops the body. Both callbacks always ask for more, so the ending reported
// is the transfer's own and never a stop from this side.
Answer exchange(http::Client& client, bool post, http::Request req) {
  Answer a;
  auto on_head = [&](const http::Head& h) {
    a.status = h.status;
    return http::Next::more;
  };
  auto on_chunk = [](std::string_view) { return http::Next::more; };
  a.end = post ? client.post(req, on_head, on_chunk) : client.get(req, on_head, on_chunk);
  return a;
}

// Both requests use one client on purpose: whatever the client sets up for a POST must be undone
// before the next GET.
TEST(http_post, post_has_an_empty_body_and_the_client_returns_to_get) {
  Loopback lb;
  std::vector<std::string> methods;
  std::multimap<std::string, std::string> post_headers;
  // Differs from the expected empty body, so the check below also proves that the handler ran.
  std::string post_body = "unset";
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    methods.push_back(req.method);
    if (req.method == "POST") {
      post_body = req.body;
      // httplib adds REMOTE_ and LOCAL_ entries to the headers itself. They never crossed the wire
      // and are left out.
      for (const auto& [k, v] : req.headers)
        if (!k.starts_with("REMOTE_") && !k.starts_with("LOCAL_")) post_headers.emplace(k, v);
      res.status = 202;
    }
  };
  lb.server().Post("/api/launcher-shutdown", record);
  lb.server().Get("/api/launcher-shutdown", record);
  lb.start();

  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  auto posted = exchange(*client, true, {lb.url("/api/launcher-shutdown")});
  EXPECT_EQ(posted.end.outcome, http::Outcome::completed) << posted.end.error;
  EXPECT_EQ(posted.status, 202);
  EXPECT_EQ(post_body, "");
  // The header map can hold repeated names, so the count comes first: a single Content-Length, and
  // its value is 0, which tells the server not to wait for a body.
  EXPECT_EQ(post_headers.count("Content-Length"), 1u);
  EXPECT_EQ(post_headers.find("Content-Length")->second, "0");
  EXPECT_EQ(post_headers.count("User-Agent"), 0u);

  auto got = exchange(*client, false, {lb.url("/api/launcher-shutdown")});
  EXPECT_EQ(got.end.outcome, http::Outcome::completed);
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "GET"}));
}

TEST(http_post, accept_header_replaces_the_default) {
  Loopback lb;
  std::vector<std::string> accepts;
  lb.server().Get("/stream", [&](const httplib::Request& req, httplib::Response&) {
    // Collects every Accept field of a request. If the custom value were sent beside the default
    // instead of replacing it, the list would have an extra entry.
    auto [from, to] = req.headers.equal_range("Accept");
    for (auto it = from; it != to; ++it) accepts.push_back(it->second);
  });
  lb.start();
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  exchange(*client, false, {.url = lb.url("/stream"), .accept = "text/event-stream"});
  // Same client, no accept given: the value from the request before must not stick.
  exchange(*client, false, {.url = lb.url("/stream")});
  EXPECT_EQ(accepts, (std::vector<std::string>{"text/event-stream", "*/*"}));
}

TEST(http_post, refused_connection_and_time_limit_count_as_connect_or_timeout) {
  RefusingPort refusing;
  ASSERT_GT(refusing.port, 0);
  Loopback silent;
  silent.server().Post("/slow",
                       [&](const httplib::Request&, httplib::Response&) { silent.hold(); });
  Loopback answering;
  answering.server().Post(
      "/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  silent.start();
  answering.start();

  // The limit belongs to the client and so covers each request below; only the one to /slow is
  // meant to reach it.
  auto client = http::Client::build({.total_limit = 300ms});
  ASSERT_TRUE(client);
  auto refused = exchange(*client, true, {refusing.url("/x")});
  EXPECT_EQ(refused.end.outcome, http::Outcome::failed);
  EXPECT_TRUE(refused.end.connect_or_timeout) << refused.end.error;
  EXPECT_FALSE(refused.end.error.empty());

  auto slow = exchange(*client, true, {silent.url("/slow")});
  EXPECT_EQ(slow.end.outcome, http::Outcome::failed);
  EXPECT_TRUE(slow.end.connect_or_timeout) << slow.end.error;

  // Fails before any connection is tried, so it is an error without being a connection failure.
  // Callers can thus tell a bad address from an absent server.
  auto bad_url = exchange(*client, true, {"not a url"});
  EXPECT_EQ(bad_url.end.error, "builder error");
  EXPECT_FALSE(bad_url.end.connect_or_timeout);

  // A 500 is still an answer from a running server, so the flag stays false.
  auto answered = exchange(*client, true, {answering.url("/fail")});
  EXPECT_EQ(answered.status, 500);
  EXPECT_FALSE(answered.end.connect_or_timeout);
}

TEST(http_post, direct_client_ignores_the_proxy_variables) {
  Loopback proxy;
  // Answers every request before routing, whatever its path. The status then tells who was
  // reached: 502 is the proxy, 202 the target.
  proxy.server().set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  Loopback target;
  target.server().Post("/api/launcher-shutdown",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  proxy.start();
  target.start();
  ScopedEnv lower("http_proxy", proxy.url(""));
  ScopedEnv upper("HTTP_PROXY", proxy.url(""));
  ScopedEnv all("ALL_PROXY", proxy.url(""));
  // Both spellings are cleared because an inherited exemption for loopback would send the proxied
  // client straight to the target, and it would see 202 instead of 502.
  ScopedEnv no("no_proxy", std::nullopt);
  ScopedEnv no_upper("NO_PROXY", std::nullopt);

  auto proxied = http::Client::build({});
  auto direct = http::Client::build({.direct = true});
  ASSERT_TRUE(proxied && direct);
  EXPECT_EQ(exchange(*proxied, true, {target.url("/api/launcher-shutdown")}).status, 502);
  EXPECT_EQ(exchange(*direct, true, {target.url("/api/launcher-shutdown")}).status, 202);
}

// Whatever answers on the launcher's port cannot send a loopback call on to another local
// service: the redirect is the call's answer.
TEST(http_post, direct_client_follows_no_redirect) {
  Loopback other;
  // Atomic because the handlers run on the server's threads while the test thread reads the count.
  std::atomic<int> reached = 0;
  // Registered for POST and GET alike, so a followed redirect is counted whichever method it
  // arrives with.
  other.server().Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.status = 200;
  });
  other.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.status = 200;
  });
  Loopback impostor;
  impostor.server().Post("/api/launcher-shutdown",
                         [&](const httplib::Request&, httplib::Response& res) {
                           // 307 keeps the method, so a client that followed it would repeat the
                           // POST at the other server.
                           res.status = 307;
                           res.set_header("Location", other.url("/elsewhere"));
                         });
  impostor.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url("/elsewhere"));
  });
  // The handlers ask for `other.url` only when a request comes in, so both servers must be running
  // before the first exchange.
  other.start();
  impostor.start();

  auto direct = http::Client::build({.direct = true});
  ASSERT_TRUE(direct);
  auto post = exchange(*direct, true, {impostor.url("/api/launcher-shutdown")});
  // An unfollowed redirect is a normal ending: the outcome is completed and the caller sees the
  // 3xx status.
  EXPECT_EQ(post.end.outcome, http::Outcome::completed) << post.end.error;
  EXPECT_EQ(post.status, 307);
  auto get = exchange(*direct, false, {impostor.url("/health")});
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(reached, 0);

  // Calls to the release server still follow redirects.
  auto remote = http::Client::build({});
  ASSERT_TRUE(remote);
  // The control case: the same 302 is followed by a default client, and the count goes from 0 to
  // 1. The zero above is therefore due to `direct` and not to a broken redirect.
  EXPECT_EQ(exchange(*remote, false, {impostor.url("/health")}).status, 200);
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace velmar
