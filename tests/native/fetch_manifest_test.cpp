// fetch_manifest against loopback servers: reading rules, error classes, limits, TLS.
#include "commands/fetch_manifest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "invoke.hpp"
#include "loopback.hpp"
#include "test_env.hpp"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::ScratchDir;
using testing::test_pki;
namespace fs = std::filesystem;

// Only the shape matters, 64 hex digits as in a SHA-256 digest: no archive is fetched in these
// tests, so nothing is compared with it.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// For the cases that must run into the time limit; the others keep the real one.
const commands::ManifestLimits kShort{300ms};

// A home of its own for each fetch's record of the newest signed manifest; kept to the end
// of the run.
fs::path fresh_home() {
  // Adding to the end of a deque does not move the elements already there, so earlier homes stay
  // valid. A new home for each call also keeps the record left by one fetch from refusing the
  // manifest of another.
  static std::deque<ScratchDir> homes;
  return homes.emplace_back().path();
}

// Unsigned manifests from servers trusting the test CA; the signature cases set keys.
commands::ManifestOptions unsigned_options(commands::ManifestLimits limits = {},
                                           std::string_view roots = test_pki().ca_pem) {
  // An empty key list turns the signature check off, and the signature file is then not requested.
  // `roots` is a string_view, so the PEM text behind it must outlive the call.
  return {.roots_pem = roots,
          .limits = limits,
          .trusted_keys = {},
          .env = testing::fake_env({{"HOME", fresh_home().string()}})};
}

// Serves each document under its own path.
class Documents {
 public:
  // The handlers capture `this` and read the two vectors without a lock while the server runs. So
  // the object must stay where it was built, and every document has to be added before start().
  explicit Documents(Loopback::Tls tls = Loopback::Tls::off) : lb_(tls) {
    lb_.server().Get(R"(/doc/(\d+)/manifest\.json)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       res.set_content(docs_.at(std::stoul(req.matches[1])), "application/json");
                     });
    lb_.server().Get(R"(/doc/(\d+)/manifest\.json\.minisig)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       // A document added without a signature answers 404 here, which a fetch that
                       // has trusted keys reports as "Manifest signature missing: 404 Not Found".
                       const auto& sig = sigs_.at(std::stoul(req.matches[1]));
                       if (sig)
                         res.set_content(*sig, "text/plain");
                       else
                         res.status = 404;
                     });
  }
  // Its path on the server; `signature` is served at the path plus ".minisig".
  std::string add(std::string body, std::optional<std::string> signature = std::nullopt) {
    // Both vectors grow together, so one index serves the document and its signature. The first
    // document gets "/doc/0/manifest.json", and its signature is at
    // "/doc/0/manifest.json.minisig".
    docs_.push_back(std::move(body));
    sigs_.push_back(std::move(signature));
    return "/doc/" + std::to_string(docs_.size() - 1) + "/manifest.json";
  }
  void start() { lb_.start(); }
  std::string url(const std::string& path) const { return lb_.url(path); }

 private:
  // Members are destroyed in reverse order, so the server declared after these vectors goes before
  // the data its handlers read.
  std::vector<std::string> docs_;
  std::vector<std::optional<std::string>> sigs_;
  Loopback lb_;
};

// The size is passed as text so that cases can write what no integer type could hold: a quoted
// string, 1.5 or a number beyond 64 bits. `extra` is pasted straight after the size and must bring
// its own leading comma.
std::string entry(const std::string& size, const std::string& extra = "") {
  return R"({"url":"https://dl.velmar.invalid/a.tar.zst","sha256":")" + std::string(kSha) +
         R"(","size":)" + size + extra + "}";
}

TEST(fetch_manifest, keeps_known_members_and_drops_the_rest) {
  Documents docs;
  struct Case {
    const char* name;
    std::string body;
    // Compared as exact text, so it also fixes the order of the members: version before platforms,
    // and url, sha256, size within an entry.
    std::string returned;
  };
  const std::string arm = R"({"url":"https://dl.velmar.invalid/a.tar.zst","sha256":")" +
                          std::string(kSha) + R"(","size":123})";
  // The largest size is 2^64 - 1. A reader that went through a double would round it to 2^64, so
  // the digits coming back unchanged show that it is kept as an integer. Version and entry
  // contents may be empty or nonsense: reading checks only that members are present and have the
  // right type.
  const Case cases[] = {
      {"extra members at both levels",
       R"({"channel":"stable","version":"1.4.2","platforms":{"macos-arm":)" +
           entry("123", R"(,"signature":{"k":1})") + R"(},"notes":[1,2]})",
       R"({"version":"1.4.2","platforms":{"macos-arm":)" + arm + "}}"},
      // Only the objects read refuse a repeated member; elsewhere a repeat is as ignored
      // as the member holding it.
      {"repeats inside unknown members",
       R"({"notes":{"a":1,"a":2},"version":"1.4.2","platforms":{"macos-arm":)" +
           entry("123", R"(,"mirrors":[{"u":1,"u":2}],"signature":{"k":{"x":1,"x":1}})") + R"(}})",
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
    auto m = commands::fetch_manifest(docs.url(paths[i]), unsigned_options());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(json::dump(Json(*m)), cases[i].returned);
  }
}

TEST(fetch_manifest, malformed_documents_are_parse_errors) {
  Documents docs;
  // The size 18446744073709551616 is 2^64, one more than the largest accepted in the test above. A
  // repeated member is refused at the top level, among the platforms and inside an entry, even
  // when its name is unknown or empty, because those are the objects that are read. In the
  // 100,000-level case the version and platforms are valid, so the nesting has to cause the
  // refusal, and it must do so without exhausting the stack.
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
      {"duplicate unknown member in an entry",
       R"({"version":"1","platforms":{"p":{"url":"u","sha256":"s","size":1,"x":1,"x":2}}})"},
      {"platform named twice",
       R"({"version":"1","platforms":{"p":)" + entry("1") + R"(,"p":)" + entry("2") + "}}"},
      {"unknown top-level member twice", R"({"n":1,"version":"1","platforms":{},"n":1})"},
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
    auto m = commands::fetch_manifest(docs.url(paths[i]), unsigned_options());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("Manifest JSON parse error: ")) << m.error();
    // The prefix alone would not tell the user anything, so some reason must follow it.
    EXPECT_GT(m.error().size(), std::string("Manifest JSON parse error: ").size());
  }
}

// The body is bounded: a document beyond the bound is refused with the parse-error prefix,
// and the rest of it is not read, whether its length is announced or not.
TEST(fetch_manifest, body_is_bounded) {
  const std::string good = R"({"version":"1","platforms":{}})";
  const size_t bound = commands::ManifestLimits{}.max_body;
  // Pins the limit to the 1048576 bytes that the expected message below spells out. If the limit
  // changes, this line fails first and says why.
  ASSERT_EQ(bound, size_t{1} << 20);
  std::atomic<size_t> streamed = 0;
  Loopback lb;
  lb.server().Get("/at-bound", [&](const httplib::Request&, httplib::Response& res) {
    // Whitespace after the value is legal JSON, so padding changes the length and nothing else.
    // `good` has 30 bytes, so 1048546 spaces bring the body to exactly the limit, which must still
    // be accepted.
    res.set_content(good + std::string(bound - good.size(), ' '), "application/json");
  });
  lb.server().Get("/over-bound", [&](const httplib::Request&, httplib::Response& res) {
    // One space more than above: 1048577 bytes, the smallest body that must be refused.
    res.set_content(good + std::string(bound - good.size() + 1, ' '), "application/json");
  });
  // Endless, chunked: only the bound ends it before the time limit.
  lb.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked response carries no Content-Length, so the client can notice the excess only by
    // counting what it receives.
    res.set_chunked_content_provider("application/json",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       static const std::string block(64 * 1024, ' ');
                                       // The stream opens with a complete valid document and
                                       // continues with spaces, so what has arrived is well-formed
                                       // at any later moment and only its size can be objected to.
                                       if (offset == 0) sink.write(good.data(), good.size());
                                       // Written on a server thread and read by the test, hence
                                       // atomic. It holds the offset before the current block and
                                       // is compared at the end with 64 times the limit, 64 MiB,
                                       // which leaves ample room for socket buffers.
                                       streamed = offset;
                                       // When the client closes the connection the write fails,
                                       // and returning that result is what ends the otherwise
                                       // endless stream.
                                       return sink.write(block.data(), block.size());
                                     });
  });
  lb.start();

  auto at = commands::fetch_manifest(lb.url("/at-bound"), unsigned_options());
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->version, "1");

  const std::string refused = "Manifest JSON parse error: body larger than 1048576 bytes";
  EXPECT_EQ(commands::fetch_manifest(lb.url("/over-bound"), unsigned_options()), fail(refused));
  EXPECT_EQ(commands::fetch_manifest(lb.url("/endless"), unsigned_options()), fail(refused));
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
    // Nothing has been sent yet, not even a status line, so running out of time here counts as a
    // failed fetch.
    lb.hold();
    res.set_content(good, "application/json");
  });
  lb.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // Status, headers and the five bytes `{"ver` get through
                                       // before the stall. The time limit then strikes while the
                                       // body is being read, which is why the same cause carries
                                       // the parse-error prefix in the table below.
                                       if (offset == 0) return sink.write(good.data(), 5);
                                       lb.hold();
                                       sink.write(good.data() + 5, good.size() - 5);
                                       sink.done();
                                       return true;
                                     });
  });
  lb.start();
  // Starting and then stopping a server yields the URL of a port that was just given up, so
  // connecting to it is refused.
  Loopback closed;
  closed.start();
  const std::string refused = closed.url("/m");
  closed.server().stop();

  struct Case {
    std::string url;
    std::string expected;
    commands::ManifestLimits limits;
  };
  // An expected text ending in ": " is a prefix whose remainder depends on the system; the others
  // must match completely. The last URL has no host, so it fails before any connection is made.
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
    auto m = commands::fetch_manifest(url, unsigned_options(limits));
    ASSERT_FALSE(m);
    // For a prefix, the size check additionally demands that a reason follows it.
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
  // The redirect handler holds a reference to this string. It is declared before `origin`, so it
  // outlives the server that uses it.
  const std::string final_url = target.url(path);
  Loopback origin(Loopback::Tls::on);
  origin.server().Get(
      "/studio/manifest.json",
      [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(final_url); });
  origin.start();

  auto m = commands::fetch_manifest(origin.url("/studio/manifest.json"), unsigned_options());
  ASSERT_TRUE(m) << m.error();
  // The origin has no manifest of its own, so this version can only have come from the target.
  EXPECT_EQ(m->version, "9.9.9");
}

TEST(fetch_manifest, tls_is_checked_against_the_roots_it_is_given) {
  Documents docs(Loopback::Tls::on);
  const std::string path = docs.add(R"({"version":"1.0.0","platforms":{}})");
  docs.start();
  const std::string url = docs.url(path);

  auto trusted = commands::fetch_manifest(url, unsigned_options());
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->version, "1.0.0");

  // Server, URL and document are the same as in the accepted fetch; only the roots differ. The
  // refusal can therefore come from nothing but the certificate check.
  auto unknown = commands::fetch_manifest(url, unsigned_options({}, test_pki().other_ca_pem));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("Manifest fetch failed: ")) << unknown.error();
  EXPECT_NE(unknown.error().find("certificate"), std::string::npos) << unknown.error();
}

// A server that speaks nothing newer than TLS 1.1, run by the openssl program.
class Tls11Server {
 public:
  explicit Tls11Server(const fs::path& low_conf) {
    const auto& pki = test_pki();
    // With `exec` the shell is replaced by env, and env by openssl, so the process id kept below
    // is the server's own and not that of a shell in between. Port 0 lets the system choose a free
    // port, which has to be read back from the server's output.
    const std::string cmd = "exec env OPENSSL_CONF=" + low_conf.string() +
                            " openssl s_server -tls1_1 -cipher DEFAULT@SECLEVEL=0 -www -cert " +
                            pki.server_cert.string() + " -key " + pki.server_key.string() +
                            " -accept 127.0.0.1:0 > " + (dir_ / "out").string() + " 2>&1";
    // The command is put together before the fork, so the child has nothing to do but start it.
    // The exit code 127, the shell's own for a command that cannot be run, is reached only if
    // execl returns.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 500 times 10 ms, about five seconds. If the server never reports its port,
    // `port_` stays empty, and the test asserts on that.
    for (int i = 0; i < 500 && port_.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      const std::string out = testing::slurp(dir_ / "out");
      const auto at = out.find("ACCEPT 127.0.0.1:");
      // The line end is required too, because the output may be read while the line is half
      // written, and a port cut short would look like a valid one.
      const auto nl = out.find('\n', at);
      if (at != std::string::npos && nl != std::string::npos)
        port_ = out.substr(at + 17, nl - at - 17);
    }
  }
  ~Tls11Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string port() const { return port_; }

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// An OpenSSL configuration that lowers the system's floor is not enough to talk TLS 1.1:
// not to the server, not to an https proxy.
TEST(fetch_manifest, tls_older_than_1_2_is_refused_whatever_openssl_allows) {
  ScratchDir dir;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the server below is started with it.
  std::ofstream(dir / "low.cnf") << "openssl_conf = default_conf\n[default_conf]\n"
                                    "ssl_conf = ssl_sect\n[ssl_sect]\n"
                                    "system_default = system_default_sect\n"
                                    "[system_default_sect]\nMinProtocol = TLSv1\n"
                                    "CipherString = DEFAULT@SECLEVEL=0\n";
  Tls11Server server(dir / "low.cnf");
  ASSERT_FALSE(server.port().empty()) << "openssl s_server did not start";
  const std::string ca = (test_pki().dir / "ca.pem").string();
  // Put in front of a shell command, so that curl and the installer both run with the lowered
  // configuration. The curl request is the control: if even that cannot talk to the server, a
  // refusal by the installer would prove nothing, and the test is skipped.
  const std::string low = "OPENSSL_CONF=" + (dir / "low.cnf").string();
  // The lowered configuration does reach TLS 1.1 when nothing sets a floor.
  if (std::system(("env " + low + " curl -sf -o /dev/null --cacert " + ca +
                   " https://127.0.0.1:" + server.port() + "/")
                      .c_str()) != 0)
    GTEST_SKIP() << "this machine's OpenSSL cannot speak TLS 1.1 at all";

  struct Case {
    const char* what;
    std::string url, env;
  };
  // The proxy case asks for a host under .invalid, a name reserved never to resolve, so the
  // request has to go through the proxy. The proxy's URL is https, which makes the handshake with
  // the proxy the first one. Emptying both spellings of no_proxy keeps the machine's own settings
  // from bypassing it.
  const Case cases[] = {
      {"server", "https://127.0.0.1:" + server.port() + "/studio/manifest.json", ""},
      {"proxy", "https://release.invalid/studio/manifest.json",
       "https_proxy=https://127.0.0.1:" + server.port() + " no_proxy= NO_PROXY="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate process is needed because OpenSSL reads OPENSSL_CONF when it is initialised,
    // which is too late to change within the test program. The test CA is added to the installer's
    // roots so that the certificate cannot be the reason for the refusal.
    const auto r = testing::invoke_installer("fetch_manifest", Json{{"url", c.url}},
                                             low + " VELMAR_EXTRA_CA_CERTS=" + ca + " " + c.env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(R"("err":"Manifest fetch failed: )"), std::string::npos) << r.out;
    // Tells a refused protocol version from other fetch failures, such as a rejected certificate
    // or an unreachable proxy, which carry the same prefix.
    EXPECT_NE(r.out.find("protocol version"), std::string::npos) << r.out;
  }
}

// Key pairs made by the real minisign program, which also makes the signatures.
struct SigningKey {
  fs::path secret;
  std::string public_line;  // the base64 line of its .pub file
  std::string id;           // as minisign prints it in the .pub file's comment
};

// Signs `text` as the file manifest.json; the trusted comment is minisign's own
// ("timestamp:…<TAB>file:manifest.json…") unless one is given.
std::string minisign_sign(const fs::path& secret, const std::string& text, bool legacy = false,
                          const std::optional<std::string>& comment = std::nullopt) {
  // The folder goes when the function returns, so the signature is handed back as text. The file
  // in it must be called manifest.json, because minisign writes the name of the signed file into
  // its default trusted comment and the fetch checks that name.
  ScratchDir dir;
  std::ofstream(dir / "manifest.json", std::ios::binary) << text;
  // Input comes from /dev/null so that a prompt cannot leave the run hanging. Without `-l`
  // minisign signs a hash of the file; with it, the file itself, in the legacy format. The comment
  // may hold tabs and spaces, hence the quoting.
  const std::string cmd = "minisign -S" + std::string(legacy ? " -l" : "") + " -s " +
                          testing::shell_quote(secret.string()) + " -m " +
                          testing::shell_quote((dir / "manifest.json").string()) +
                          (comment ? " -t " + testing::shell_quote(*comment) : std::string()) +
                          " </dev/null >/dev/null 2>&1";
  // Throwing stops the test at the real cause. An empty signature passed on would look like a
  // refusal by the code under test.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
  return testing::slurp(dir / "manifest.json.minisig");
}

// Made once for the run; their folder goes with the run's sandbox (test_env.hpp).
struct Keys {
  ScratchDir dir;
  SigningKey a, b;
};

const Keys& keys() {
  // A function-local static runs its initialiser once, on first use. The object is never deleted,
  // so no ScratchDir destructor runs for it while the program is shutting down.
  static const Keys* k = [] {
    auto* keys = new Keys;
    // The pairs hold pointers, so the assignments in the loop fill `a` and `b` of the new object
    // itself and not copies.
    for (auto [key, name] : {std::pair{&keys->a, "a"}, std::pair{&keys->b, "b"}}) {
      const fs::path pub = keys->dir / (std::string(name) + ".pub");
      key->secret = keys->dir / (std::string(name) + ".key");
      // `-W` creates the key without a password, which is what lets minisign_sign run without a
      // terminal.
      const std::string cmd = "minisign -G -W -p " + testing::shell_quote(pub.string()) + " -s " +
                              testing::shell_quote(key->secret.string()) + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
      std::istringstream lines(testing::slurp(pub));
      std::string comment;
      std::getline(lines, comment);
      std::getline(lines, key->public_line);
      // The first line of a .pub file is a comment that ends in the key's id, so the text after
      // the last space is the id.
      key->id = comment.substr(comment.rfind(' ') + 1);
    }
    return keys;
  }();
  return *k;
}

// The four lines of a signature file, each without its line end.
std::vector<std::string> sig_lines(const std::string& sig) {
  std::vector<std::string> out;
  std::istringstream in(sig);
  // An empty line in the middle or an additional one at the end is kept as an element, but the
  // line end that closes the file does not add one. A complete signature file thus gives four.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  // Each line gets its "\n" back, the last one included, so joining the unchanged lines of a
  // minisign file reproduces it.
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(fetch_manifest, accepted_only_when_a_trusted_key_made_both_signatures) {
  const Keys& k = keys();
  const std::string body = R"({"version":"1.4.2","platforms":{"macos-arm":)" + entry("9") + "}}";
  const std::string by_a = minisign_sign(k.a.secret, body);
  auto lines = sig_lines(by_a);
  // The cases below use indexes 0 to 3: untrusted comment, signature, trusted comment, global
  // signature.
  ASSERT_EQ(lines.size(), 4u);
  // Works on a copy, so each case alters one line of an otherwise genuine signature file.
  auto with_line = [&](size_t i, std::string text) {
    auto l = lines;
    l[i] = std::move(text);
    return join_lines(l);
  };
  std::string one_byte_changed = body;
  // Offset 4 within "1.4.2" is the final digit, so the version becomes 1.4.3. The document is
  // still valid JSON of the same length, and only the signature can tell the difference.
  one_byte_changed[one_byte_changed.find("1.4.2") + 4] = '3';

  const std::vector<std::string> only_a{k.a.public_line};
  // With k.b listed first, a signature by k.a is accepted only if the search goes on past the
  // first key.
  const std::vector<std::string> both{k.b.public_line, k.a.public_line};
  const std::string invalid = "Manifest signature invalid: ";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> sig;
    std::vector<std::string> trusted;
    std::string expected;  // empty: accepted
  };
  // The untrusted comment is covered by neither signature and may change freely. The trusted
  // comment is covered by the global signature, so altering it has an error of its own. Cutting
  // six characters removes the final line end and five of the 88 base64 characters of the global
  // signature; the 83 left are not a multiple of 4. The oversized case lengthens only the
  // untrusted comment, so its size is the sole objection.
  const Case cases[] = {
      {"signed by the trusted key", body, by_a, only_a, ""},
      {"legacy Ed signature", body, minisign_sign(k.a.secret, body, /*legacy=*/true), only_a, ""},
      {"either of two trusted keys: the first", body, by_a, both, ""},
      {"either of two trusted keys: the second", body, minisign_sign(k.b.secret, body), both, ""},
      {"legacy signature by the second of two keys", body,
       minisign_sign(k.b.secret, body, /*legacy=*/true), both, ""},
      {"untrusted comment changed", body, with_line(0, "untrusted comment: anything"), only_a, ""},
      {"CRLF line ends, last one missing", body,
       lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3], only_a, ""},
      {"no trusted key: not fetched", body, std::nullopt, {}, ""},
      {"manifest changed by one byte", one_byte_changed, by_a, only_a,
       invalid + "signature does not match the signed data (key " + k.a.id + ")"},
      {"legacy signature, manifest changed", one_byte_changed,
       minisign_sign(k.a.secret, body, /*legacy=*/true), only_a,
       invalid + "signature does not match the signed data (key " + k.a.id + ")"},
      {"trusted comment changed", body, with_line(2, lines[2] + "x"), only_a,
       invalid + "trusted comment does not match its signature (key " + k.a.id + ")"},
      {"signed by another key", body, minisign_sign(k.b.secret, body), only_a,
       "Manifest signed by an unknown key: " + k.b.id},
      // The signature is checked before the body is read as JSON.
      {"not JSON, signed by another key", "<html>", minisign_sign(k.b.secret, "<html>"), only_a,
       "Manifest signed by an unknown key: " + k.b.id},
      {"signature file missing", body, std::nullopt, only_a,
       "Manifest signature missing: 404 Not Found"},
      {"truncated in the signature line", body, by_a.substr(0, by_a.size() / 2), only_a,
       invalid + "signature file has 2 lines instead of four"},
      {"truncated in the global signature", body, by_a.substr(0, by_a.size() - 6), only_a,
       invalid + "global signature is not valid base64: length not a multiple of 4"},
      {"oversized", body,
       with_line(0, "untrusted comment: " + std::string(minisign::kMaxSignatureFile, 'x')), only_a,
       invalid + "signature file larger than 16384 bytes"},
      {"a fifth line", body, by_a + "\n", only_a,
       invalid + "signature file has more than four lines"},
  };
  Documents docs;
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(docs.add(c.body, c.sig));
  docs.start();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto options = unsigned_options();
    // The one option that varies between cases. With an empty list the fetch must succeed although
    // the server has no signature for that document.
    options.trusted_keys = c.trusted;
    auto m = commands::fetch_manifest(docs.url(paths[i]), options);
    if (c.expected.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->version, "1.4.2");
    } else {
      // Both outcomes are reduced to text, so a manifest accepted by mistake shows up as
      // "accepted" beside the error that was expected.
      EXPECT_EQ(m ? std::string("accepted") : m.error(), c.expected);
    }
  }
}

TEST(fetch_manifest, trusted_comment_names_the_manifest_and_when_it_was_signed) {
  // Fields are separated by tabs and may come in either order, so "a b.json" keeps its space, and
  // a further field such as "hashed" is ignored. Both fields are required, the file name must not
  // be empty, and the timestamp must fit an unsigned 64-bit number, which twenty nines exceed.
  const std::pair<std::string, std::optional<commands::SignedFor>> cases[] = {
      {"timestamp:1797451154\tfile:manifest.json\thashed",
       commands::SignedFor{1797451154, "manifest.json"}},
      {"timestamp:5\tfile:manifest.json", commands::SignedFor{5, "manifest.json"}},
      {"file:a b.json\ttimestamp:7", commands::SignedFor{7, "a b.json"}},
      {"Velmar Studio 2.0.0 (demo release)", std::nullopt},
      {"timestamp:1797451154", std::nullopt},
      {"file:manifest.json", std::nullopt},
      {"timestamp:-1\tfile:manifest.json", std::nullopt},
      {"timestamp:99999999999999999999\tfile:manifest.json", std::nullopt},
      {"timestamp:1\tfile:", std::nullopt},
  };
  for (const auto& [comment, expected] : cases) {
    SCOPED_TRACE(comment);
    const auto read = commands::read_trusted_comment(comment);
    // Stops the case on a mismatch, so `expected` is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(read.has_value(), expected.has_value());
    if (read) {
      EXPECT_EQ(read->timestamp, expected->timestamp);
      EXPECT_EQ(read->file, expected->file);
    }
  }
}

// A signed manifest is accepted only for its own name and never older than the newest this
// machine accepted, which is recorded beside the installed marker.
TEST(fetch_manifest, an_older_signed_manifest_is_refused_once_a_newer_was_accepted) {
  const Keys& k = keys();
  const std::string body = R"({"version":"1.0.0","platforms":{}})";
  auto signed_at = [&](std::string stamp, std::string file = "manifest.json") {
    return minisign_sign(k.a.secret, body, false, "timestamp:" + stamp + "\tfile:" + file);
  };
  const std::string invalid = "Manifest signature invalid: ";
  // The message shows the two timestamps as UTC dates: 1767225600 is the start of January 1, 2026,
  // and 1780272000 is the start of June 1, 151 days later.
  const std::string older =
      "Manifest is older than one already accepted: signed 2026-01-01T00:00:00Z, the newest "
      "accepted was signed 2026-06-01T00:00:00Z";
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // the record before the fetch
    std::string sig;
    std::string expected;              // empty: accepted
    std::optional<std::string> after;  // the record after the fetch
  };
  // An equal timestamp is accepted, since the same manifest is normally fetched more than once. A
  // record that is not a number counts as no record and is overwritten. Refusals leave the record
  // as it was. For minisign's own comment the time is that of the test run, so no content is
  // expected for the record.
  const Case cases[] = {
      {"first signed manifest", std::nullopt, signed_at("1767225600"), "", "1767225600\n"},
      {"newer than the record", "1767225600\n", signed_at("1780272000"), "", "1780272000\n"},
      {"as old as the record", "1780272000\n", signed_at("1780272000"), "", "1780272000\n"},
      {"older than the record", "1780272000\n", signed_at("1767225600"), older, "1780272000\n"},
      {"minisign's own comment", std::nullopt, minisign_sign(k.a.secret, body), "", std::nullopt},
      {"signed for another file", std::nullopt, signed_at("1767225600", "manifest-1.0.0.json"),
       invalid + "signed for the file manifest-1.0.0.json, not manifest.json", std::nullopt},
      {"no timestamp", std::nullopt, minisign_sign(k.a.secret, body, false, "Velmar Studio 1.0.0"),
       invalid + "the trusted comment names no timestamp and file", std::nullopt},
      {"unreadable record", "soon\n", signed_at("1767225600"), "", "1767225600\n"},
  };
  Documents docs;
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(docs.add(body, c.sig));
  docs.start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ScratchDir home;
    const fs::path record = home / ".velmar/local" / commands::kManifestTimestampFile;
    // Creating this folder makes the home look like one with something installed. Without it no
    // record is written, as the end of the test shows.
    fs::create_directories(record.parent_path());
    if (c.recorded) std::ofstream(record) << *c.recorded;
    auto options = unsigned_options();
    options.trusted_keys = {k.a.public_line};
    // Replaces the fresh home that unsigned_options() chose, so the fetch finds the record
    // prepared for this case.
    options.env = testing::fake_env({{"HOME", home.path().string()}});
    auto m = commands::fetch_manifest(docs.url(paths[i]), options);
    EXPECT_EQ(m ? std::string() : m.error(), c.expected);
    if (c.after) {
      EXPECT_EQ(testing::slurp(record), *c.after);
    } else if (!c.recorded && !c.expected.empty()) {
      // Reached when there was no record before and the manifest was refused: the refusal must not
      // create one.
      EXPECT_FALSE(fs::exists(record));
    }
  }
  // A home where nothing is installed is left as it was.
  ScratchDir empty;
  auto options = unsigned_options();
  options.trusted_keys = {k.a.public_line};
  options.env = testing::fake_env({{"HOME", empty.path().string()}});
  // This manifest is signed and was accepted in the first case, where its timestamp was recorded.
  // Here the missing folder is the only difference, and the fetch must succeed without creating
  // it.
  ASSERT_TRUE(commands::fetch_manifest(docs.url(paths[0]), options));
  EXPECT_FALSE(fs::exists(empty / ".velmar"));
}

// A signing host whose clock ran ahead (a manifest signed in 2100, or at the largest time the
// comment can hold) is accepted, but the floor kept never passes this machine's clock by more
// than a day, so a release signed more than a day after it at its true time is accepted. A floor
// kept before that bound (or a clock set back since) locks out nothing either.
TEST(fetch_manifest, a_manifest_signed_in_the_future_never_locks_out_the_releases_after_it) {
  const Keys& k = keys();
  const std::string body = R"({"version":"1.0.0","platforms":{}})";
  const std::int64_t now = 1797600000;  // 2026-12-18
  // The cases are expressed in the program's own bound, so soon and later fall on either side of
  // it whatever the clock says.
  const std::uint64_t day = commands::kFloorAhead;
  struct Fetch {
    // A placeholder is never needed for the clock: each fetch states the time it believes in,
    // which lets a case move two days ahead between fetches.
    std::int64_t clock;
    std::string signed_at;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    std::vector<Fetch> fetches;
    std::string after;  // the record after the last fetch
  };
  const std::string in_2100 = "4102444800", largest = "18446744073709551615";
  // `soon` is one hour past the test's clock and so lies within the bound; `later` is two days
  // past it and lies beyond.
  const std::string soon = std::to_string(now + 3600), later = std::to_string(now + 2 * day);
  const std::string month_ago = std::to_string(now - 30 * day);
  // In the third case the manifest from 2100 is accepted at `now`, but the floor kept is no more
  // than a day ahead. The one signed an hour after `now` is below that floor and refused; two days
  // on, `later` is above it, accepted and recorded. A record already beyond the bound is
  // disregarded, so even a month-old manifest replaces it, while a record one hour ahead is within
  // the bound and refuses the same manifest.
  const Case cases[] = {
      {"signed in 2100, then the next release",
       std::nullopt,
       {{now, in_2100, true}, {now + 2 * day, later, true}},
       later + "\n"},
      {"signed at the largest time, then the next release",
       std::nullopt,
       {{now, largest, true}, {now + 2 * day, later, true}},
       later + "\n"},
      {"the floor stays a day ahead of the clock, not at 2100",
       std::nullopt,
       {{now, in_2100, true}, {now, soon, false}, {now + 2 * day, later, true}},
       later + "\n"},
      {"a floor in 2100 kept before the bound",
       in_2100 + "\n",
       {{now, month_ago, true}},
       month_ago + "\n"},
      {"a floor at the largest time kept before the bound",
       largest + "\n",
       {{now, month_ago, true}},
       month_ago + "\n"},
      {"a floor within a day ahead still holds",
       std::to_string(now + 3600) + "\n",
       {{now, month_ago, false}},
       std::to_string(now + 3600) + "\n"},
  };
  Documents docs;
  // Keyed by timestamp, so a stamp used in several cases is signed and served once.
  std::map<std::string, std::string> paths;
  for (const auto& c : cases)
    for (const auto& f : c.fetches)
      if (!paths.contains(f.signed_at))
        paths[f.signed_at] =
            docs.add(body, minisign_sign(k.a.secret, body, false,
                                         "timestamp:" + f.signed_at + "\tfile:manifest.json"));
  docs.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    const fs::path record = home / ".velmar/local" / commands::kManifestTimestampFile;
    fs::create_directories(record.parent_path());
    if (c.recorded) std::ofstream(record) << *c.recorded;
    // The fetches of a case share one home and run in order, so each meets the record the one
    // before it left.
    for (const Fetch& f : c.fetches) {
      SCOPED_TRACE("clock " + std::to_string(f.clock) + ", signed " + f.signed_at);
      auto options = unsigned_options();
      options.trusted_keys = {k.a.public_line};
      options.env = testing::fake_env({{"HOME", home.path().string()}});
      // Stands in for the machine's clock, which makes the result independent of the day the test
      // is run.
      options.now_secs = f.clock;
      auto m = commands::fetch_manifest(docs.url(paths.at(f.signed_at)), options);
      EXPECT_EQ(m.has_value(), f.accepted) << (m ? "accepted" : m.error());
    }
    EXPECT_EQ(testing::slurp(record), c.after);
  }
}

TEST(fetch_manifest, signature_request_fails_like_the_manifest_request) {
  const std::string body = R"({"version":"1","platforms":{}})";
  const Keys& k = keys();
  Loopback lb;
  lb.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  lb.server().Get("/manifest.json.minisig", [&](const httplib::Request&, httplib::Response& res) {
    // The manifest itself is served at once and only its signature is held back, so the time limit
    // can strike only in the second request. The error must then name the signature and not the
    // manifest.
    lb.hold();
    res.set_content(minisign_sign(k.a.secret, body), "text/plain");
  });
  lb.start();
  auto options = unsigned_options(kShort);
  options.trusted_keys = {k.a.public_line};
  auto m = commands::fetch_manifest(lb.url("/manifest.json"), options);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Manifest signature missing: ")) << m.error();
  EXPECT_GT(m.error().size(), std::string("Manifest signature missing: ").size());
}

// Through the command line, with the keys the installer was built with: the ci and dev
// builds trust the demo key made in their build folder.
TEST(fetch_manifest, invoke_replies_with_the_manifest_object) {
  // Set by the build: the path of the demo secret key, or empty when the build has none.
  const std::string demo_key = VELMAR_DEMO_SIGNING_KEY;
  const std::string body =
      R"({"version":"1.4.2","extra":true,"platforms":{"linux-x64":)" + entry("42") + "}}";
  Documents docs;
  const std::string path = docs.add(
      body, demo_key.empty() ? std::nullopt : std::optional(minisign_sign(demo_key, body)));
  // The same document without a signature, used at the end to show that the demo key is really
  // enforced.
  const std::string unsigned_path = docs.add(body);
  docs.start();

  const auto [status, out] =
      testing::invoke_installer("fetch_manifest", Json{{"url", docs.url(path)}});
  // Without a demo key there are two possibilities. If release keys are built in, the unsigned
  // document must be refused, and the test ends here. If there are no keys at all, signatures are
  // not checked and the test goes on to expect success.
  if (demo_key.empty() && !minisign::release_keys().empty()) {
    // Trusts release keys whose secret halves no test holds.
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Manifest signature missing: 404 Not Found"), std::string::npos) << out;
    return;
  }
  EXPECT_EQ(status, 0) << out;
  // The whole output is one reply line. The member "extra" is gone from it, so the reply is built
  // from what was read and is not the body passed through.
  EXPECT_EQ(out, R"({"reply":1,"ok":{"version":"1.4.2","platforms":{"linux-x64":)" + entry("42") +
                     "}}}\n");
  if (!demo_key.empty()) {
    const auto refused =
        testing::invoke_installer("fetch_manifest", Json{{"url", docs.url(unsigned_path)}});
    // A refused command shows in the exit status as well as in the reply, so a calling script need
    // not read the JSON.
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.out, R"({"reply":1,"err":"Manifest signature missing: 404 Not Found"})"
                           "\n");
  }
}

}  // namespace
}  // namespace velmar
