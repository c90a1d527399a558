/*
 * Runs HTTP(S) exchanges on one libcurl easy handle, driven by a multi handle so that a stop
 * request, a deadline or a stall can end them early. Client::build sets the options that hold for
 * the client's whole life; Client::get sets the per-request ones, clears the State and loops until
 * an Ending is known. Meanwhile libcurl calls back into State, which gathers headers, hands the
 * final head and then the body to the caller, and refuses redirects from outside addresses to
 * internal ones. That State is shared by successive requests, so a client carries one request at a
 * time.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace velmar::http {

namespace {

// Large enough that a fast link is not throttled by per-chunk overhead.
constexpr long kBufferSize = 256 * 1024;
// The tenth redirect is still followed; an eleventh makes libcurl fail the transfer, which get()
// reports as failed.
constexpr long kMaxRedirects = 10;
// Far more than any bundle of roots (the public set is about 200 KiB).
constexpr std::size_t kExtraCaMaxBytes = 4u << 20;

// The function-local static makes the first caller initialise libcurl while concurrent callers
// wait. The result is kept, so after a failure each later build() fails too.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Sizes are compared first because this form of std::equal reads as many characters from `b` as
// `a` has. The casts matter because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps "unset" (none) apart from "set but empty" (an empty string). get() relies on this: an
// empty http_proxy still keeps HTTP_PROXY from being used.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Owns a libcurl URL handle for the length of a scope. `h` is null when allocation failed, so it
// is tested before parsing; cleaning up a null handle does nothing.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    // The text belongs to libcurl's allocator, so it is copied and then given back with curl_free
    // rather than free.
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Frees the header list at the end of the scope. libcurl keeps only a pointer to a list set with
// CURLOPT_HTTPHEADER, so the list has to live until the transfer is over.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
};

}  // namespace

// Everything a client keeps between and during requests. build() gives libcurl raw pointers to
// this object and to `errbuf`, so it must stay at one address; that is why it lives on the heap
// and a moved Client passes on only the pointer.
struct Client::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string roots;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = true;
  std::function<bool(std::string_view, long)> internal_address;

  // Redirects of the request in flight: whether it started at an address outside this
  // machine and its private networks (known once the first answer's status line arrives),
  // and why a hop was refused.
  bool https_only = false;
  // Empty until the first status line. admit() treats empty as "not outside", so the request's own
  // first connection is let through wherever it leads.
  std::optional<bool> origin_outside;
  std::string refused;

  // The request in flight.
  const OnHead* on_head = nullptr;
  const OnChunk* on_chunk = nullptr;
  // Set by finish_head just before on_head runs. From then on header lines are taken as trailers,
  // and each Ending carries the flag so the caller can tell whether a head was delivered.
  bool head_done = false;
  bool stopped = false;  // a callback asked to stop
  std::string callback_error;
  Clock::time_point last_data;
  // Headers of the response being read; reset on each status line.
  bool has_location = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
  std::optional<std::string> retry_after;

  // Members are destroyed after this body, so `errbuf` and the callback data still exist while
  // libcurl closes its connections.
  ~State() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Runs a caller's callback; an exception must not unwind through libcurl.
  template <class F>
  bool call(F&& f) {
    try {
      if (f() == Next::stop) stopped = true;
    } catch (const std::exception& e) {
      callback_error = e.what();
    } catch (...) {
      callback_error = "unknown error";
    }
    // Taken after the callback returns, so time the caller spends handling data does not count
    // towards the stall limit.
    last_data = Clock::now();
    return !stopped && callback_error.empty();
  }

  // Hands the head to the caller, at most once per request. A Content-Length next to chunked
  // coding is dropped, because the chunks then decide where the body ends. False means the
  // transfer must be aborted.
  bool finish_head() {
    head_done = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Head head{.status = status,
              .content_length = chunked ? std::nullopt : content_length,
              .content_range = content_range,
              .retry_after = retry_after};
    return call([&] { return (*on_head)(head); });
  }

  // Called by libcurl once for each header line, for every response in a redirect chain. Returning
  // anything but `len` aborts the transfer. The data has no terminating null, hence the
  // string_view with an explicit length.
  static size_t header_cb(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    const size_t len = size * count;
    if (s->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      if (!s->check_hop()) return 0;
      s->has_location = false;
      s->chunked = false;
      s->content_length.reset();
      s->content_range.reset();
      s->retry_after.reset();
      return len;
    }
    // A blank line ends a header block. A 302 with a Location is passed over while redirects are
    // followed, and the next status line starts afresh; with redirects off, or with no Location,
    // as in a 304, the same blank line delivers the head.
    if (text::trim_ascii(line).empty()) {
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      // Interim responses and redirects that libcurl follows are not the final head.
      if (status / 100 == 1 || (status / 100 == 3 && s->has_location && s->follow_redirects))
        return len;
      return s->finish_head() ? len : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    auto name = line.substr(0, colon);
    auto value = text::trim_ascii(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      s->content_length = parse_decimal(text::trim_ascii(value));
    } else if (iequals(name, "location")) {
      s->has_location = !value.empty();
    } else if (iequals(name, "content-range")) {
      // The field takes one value; two make the answer ambiguous, and an empty value is
      // never a valid range.
      s->content_range = s->content_range ? std::string() : std::string(value);
    } else if (iequals(name, "retry-after")) {
      // A second Retry-After blanks the value, as with Content-Range, and further ones keep it
      // blank, so the caller sees a present but empty field instead of one picked from several.
      s->retry_after = s->retry_after ? std::string() : std::string(value);
    } else if (iequals(name, "transfer-encoding")) {
      s->chunked = value.find("chunked") != std::string_view::npos;
    }
    return len;
  }

  // Where this answer came from. The first answer fixes whether the request started outside;
  // a redirect that then lands inside, over a connection that was already open, is refused
  // here (a new connection is refused before it is made, in open_socket).
  bool check_hop() {
    // Without redirects there is no later hop to judge, so `origin_outside` stays empty and
    // admit() lets everything pass.
    if (!follow_redirects) return true;
    long hops = 0;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &hops);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    const std::string address = ip != nullptr ? ip : "";
    if (hops == 0) {
      origin_outside = !internal_address(address, port);
      return true;
    }
    return admit(address, port);
  }

  // Refuses an internal address only once the request is known to have started outside. The reason
  // is kept in `refused` because libcurl itself can only report a generic failure; get() looks
  // there first.
  bool admit(const std::string& address, long port) {
    if (origin_outside.value_or(false) && internal_address(address, port)) {
      refused = "redirect from a public address to " + address + " refused";
      return false;
    }
    return true;
  }

  // libcurl calls this with the resolved address before each new connection, so a host name that
  // resolves to an internal address is judged by that address. CURL_SOCKET_BAD makes the attempt
  // fail before any packet is sent.
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* a) {
    auto* s = static_cast<State*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN) {
      char text[INET6_ADDRSTRLEN] = {};
      long port = 0;
      if (a->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
      } else if (a->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
      }
      if (!s->admit(text, port)) return CURL_SOCKET_BAD;
    }
    // Close-on-exec: tools this process starts never inherit a connection.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    const size_t len = size * count;
    // Makes sure on_head has run before the first on_chunk, even when body bytes arrive without
    // header_cb having recognised a final head.
    if (!s->head_done && !s->finish_head()) return 0;
    return s->call([&] { return (*s->on_chunk)(std::string_view(data, len)); }) ? len : 0;
  }

  // Prefers the detailed text in `errbuf` to the general text for the code. get() empties the
  // buffer before each transfer, so an earlier request's message cannot turn up here.
  std::string curl_error(CURLcode code) const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

// These members are defined here because State is a complete type only in this file, and deleting
// it through the unique_ptr needs that.
Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Sets up the handles and the options shared by all requests. `direct` means no extra roots from
// the environment, no redirects and no proxy. On an early return the State's destructor frees
// whatever was created.
Result<Client> Client::build(const Settings& settings) {
  if (!global_init()) return fail("failed to initialise libcurl");
  auto s = std::make_unique<State>();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (s->easy == nullptr || s->multi == nullptr) return fail("failed to initialise libcurl");
  s->roots.assign(settings.roots_pem);
  if (!settings.direct) {
    auto extra = extra_roots(settings.env);
    if (!extra) return fail(extra.error());
    // The newline keeps the first extra certificate from running into the last line of roots that
    // do not end in one.
    if (!extra->empty()) s->roots.append("\n").append(*extra);
  }
  s->follow_redirects = !settings.direct;
  s->internal_address = settings.internal_address
                            ? settings.internal_address
                            : [](std::string_view a, long p) { return is_internal_address(a, p); };

  CURL* e = s->easy;
  // CURL_BLOB_COPY makes libcurl take its own copy, so this local struct need not outlive build().
  curl_blob roots{s->roots.data(), s->roots.size(), CURL_BLOB_COPY};
  CURLcode rc = CURLE_OK;
  // After the first failure the remaining options are skipped and the code is kept for the single
  // check at the end. curl_easy_setopt is variadic, so each value must already have the exact type
  // libcurl expects, hence the 1L literals and the casts.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, s->errbuf);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, settings.direct ? 0L : 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Only our roots: no CA file or directory of the system is consulted.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  // Whatever the system's OpenSSL configuration allows, nothing older than TLS 1.2: not to
  // the server, not to an https proxy.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_OPENSOCKETFUNCTION, &State::open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(s.get()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_HEADERFUNCTION, &State::header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(s.get()));
  set(CURLOPT_WRITEFUNCTION, &State::write_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(s.get()));
  // libcurl enforces this limit over the whole transfer, redirects included. Running into it gives
  // a failed Ending with connect_or_timeout set, whereas a request's own deadline gives `expired`.
  if (settings.total_limit)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_limit->count()));
  // The asterisk matches every host, so it also overrides proxies from the environment and the
  // HTTP_PROXY value that get() sets.
  if (settings.direct) set(CURLOPT_NOPROXY, "*");
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return Client(std::move(s));
}

// Blocks until the exchange ends and runs both callbacks on the calling thread. The easy handle
// keeps its options between calls, so whatever depends on the request is set again here each time,
// even when it has no value.
Ending Client::get(const Request& request, const OnHead& on_head, const OnChunk& on_chunk) {
  State& s = *state_;
  CURL* e = s.easy;

  // A URL that cannot be parsed, or names something other than an HTTP(S) resource, never
  // reaches the network.
  UrlHandle url;
  if (url.h == nullptr || curl_url_set(url.h, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return {Outcome::failed, false, "builder error"};
  auto scheme = url.get(CURLUPART_SCHEME);
  auto host = url.get(CURLUPART_HOST);
  auto full = url.get(CURLUPART_URL);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty() || !full)
    return {Outcome::failed, false, "builder error"};
  curl_easy_setopt(e, CURLOPT_URL, full->c_str());
  // What started as https stays https through every redirect.
  s.https_only = *scheme == "https";
  // Set on each call because the handle remembers it: after an https request, a later http one
  // would otherwise be unable to follow plain redirects.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  s.origin_outside.reset();
  s.refused.clear();

  // libcurl reads the proxy variables itself but skips upper-case HTTP_PROXY.
  std::optional<std::string> http_proxy;
  // A lower-case http_proxy, even an empty one, takes precedence. The null passed below when there
  // is nothing to set clears an earlier request's proxy and leaves libcurl to its own environment
  // lookup.
  if (*scheme == "http" && !env("http_proxy")) http_proxy = env("HTTP_PROXY");
  curl_easy_setopt(e, CURLOPT_PROXY,
                   http_proxy && !http_proxy->empty() ? http_proxy->c_str() : nullptr);

  Slist headers;
  std::string range_header;
  if (request.range) {
    range_header = "Range: " + *request.range;
    headers.list = curl_slist_append(nullptr, range_header.c_str());
  }
  std::string accept_header;
  if (request.accept) {
    accept_header = "Accept: " + *request.accept;
    headers.list = curl_slist_append(headers.list, accept_header.c_str());
  }
  // A null list is set too, which drops the pointer to the previous request's list; that list was
  // freed when its get() returned.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  s.errbuf[0] = '\0';
  s.on_head = &on_head;
  s.on_chunk = &on_chunk;
  s.head_done = false;
  s.stopped = false;
  s.callback_error.clear();
  s.has_location = false;
  s.chunked = false;
  s.content_length.reset();
  s.content_range.reset();
  s.retry_after.reset();
  s.last_data = Clock::now();

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK)
    return {Outcome::failed, false, "failed to start the request"};
  // curl_multi_wakeup may be called from another thread, so a stop request interrupts the poll
  // below at once instead of waiting out its timeout. If the stop was requested earlier, the
  // callback runs right here.
  std::stop_callback wake(request.stop, [m = s.multi] { curl_multi_wakeup(m); });

  Ending end;
  // Each round lets libcurl work, then looks for a finished transfer, a stop request, the deadline
  // and the stall limit, in that order, and only then sleeps. A transfer that finished in the same
  // round as a stop request is therefore reported by its own result.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s.multi, &running);
    if (mc != CURLM_OK) {
      end = {Outcome::failed, s.head_done, curl_multi_strerror(mc)};
      break;
    }
    bool done = false;
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done) {
      long hops = 0;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &hops);
      // The order matters. A refused hop, a throwing callback and a requested stop all reach
      // libcurl as an aborted transfer with a generic code, so the recorded causes are tested
      // before `result`.
      if (!s.refused.empty())
        end = {Outcome::failed, s.head_done, s.refused};
      else if (!s.callback_error.empty())
        end = {Outcome::failed, s.head_done, s.callback_error};
      else if (result == CURLE_UNSUPPORTED_PROTOCOL && s.https_only && hops > 0)
        end = {Outcome::failed, s.head_done, "redirect from https to a plain address refused"};
      else if (s.stopped)
        end = {Outcome::stopped, s.head_done, ""};
      else if (result != CURLE_OK)
        end = {Outcome::failed, s.head_done, s.curl_error(result)};
      else
        end = {Outcome::completed, s.head_done, ""};
      // Tells failures to connect, resolve or finish in time apart from other failures. It is set
      // only here, so `expired` and `stalled` endings do not get it from this assignment.
      end.connect_or_timeout =
          end.outcome == Outcome::failed &&
          (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
           result == CURLE_OPERATION_TIMEDOUT);
      break;
    }
    if (request.stop.stop_requested()) {
      end = {Outcome::cancelled, s.head_done, ""};
      break;
    }

    const auto now = Clock::now();
    // The sleep starts at one second and is cut to the nearest limit. With 300 ms to the deadline
    // and 180 ms of quiet against a stall limit of 200 ms, it goes from 1 s to 300 ms to 20 ms.
    auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
    if (request.deadline) {
      if (now >= *request.deadline) {
        end = {Outcome::expired, s.head_done, ""};
        break;
      }
      wait = std::min(wait, *request.deadline - now);
    }
    // Before the head the clock runs from the start of the request.
    if (request.stall_limit) {
      const auto quiet = now - s.last_data;
      if (quiet >= *request.stall_limit) {
        end = {Outcome::stalled, s.head_done, ""};
        break;
      }
      wait = std::min(wait, *request.stall_limit - quiet);
    }
    // Round up so that a wait never ends just short of a limit and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 1)), nullptr);
  }
  // Abandoning a transfer mid-way closes its connection.
  curl_multi_remove_handle(s.multi, e);
  // These point to this call's arguments, so they are dropped before returning, once the handle is
  // detached and can no longer deliver data.
  s.on_head = nullptr;
  s.on_chunk = nullptr;
  return end;
}

Ending Client::post(const Request& request, const OnHead& on_head, const OnChunk& on_chunk) {
  // The same exchange as a GET with an empty body; the handle goes back to GET afterwards.
  CURL* e = state_->easy;
  // Setting POSTFIELDS switches the handle to POST, and get() never sets the method itself.
  // libcurl does not copy this string, which a literal allows. The explicit size of 0 declares the
  // body empty.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
  Ending end = get(request, on_head, on_chunk);
  // Without this the next get() on the same client would be sent as a POST.
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  return end;
}

// Tells whether a textual address belongs to this machine or a private, link-local or similar
// range. The port is ignored here; it is passed for the benefit of a replacement given in the
// settings.
bool is_internal_address(std::string_view address, long /*port*/) {
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  std::uint32_t ip = 0;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip = ntohl(v4.s_addr);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const auto* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
      if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return true;
      ip = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | b[15];
    } else {
      return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
             IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_SITELOCAL(&v6) ||
             (b[0] & 0xfe) == 0xfc;  // unique local fc00::/7
    }
  } else {
    // Text that is neither form counts as internal. open_socket passes an empty string for other
    // address families, so such a hop from an outside origin is refused.
    return true;
  }
  auto in = [&](std::uint32_t net, int bits) {
    return bits == 0 || (ip >> (32 - bits)) == (net >> (32 - bits));
  };
  return in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8) ||
         in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0a80000, 16);
}

// Returns the certificates from the file the variable names, as PEM text, or an empty string when
// the variable is unset or empty. A file that is named but unusable is an error, which makes
// build() fail instead of going on without the extra roots.
Result<std::string> extra_roots(const paths::Env& env) {
  const auto path = env.getenv(kExtraCaVariable);
  if (!path || path->empty()) return std::string();
  const std::string named = std::string(kExtraCaVariable) + " names " + *path;
  // Links are followed (certificate folders are full of them); a FIFO must not block.
  fsx::Fd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(named + ", which cannot be read: " + fsx::error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(named + ", which cannot be read: " + fsx::error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(named + ", which is not a regular file");
  // Exactly 4 MiB still passes. The limit also keeps the size within the int that BIO_new_mem_buf
  // takes.
  if (static_cast<std::uint64_t>(st.st_size) > kExtraCaMaxBytes)
    return fail(named + ", which is larger than 4 MiB");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // Cuts the text to what was really read, in case the file shrank after fstat.
  text.resize(fsx::read_at(fd.get(), text.data(), text.size(), 0));

  // Only whole certificates are passed on, written afresh: whatever else the file holds
  // (comments, keys) never reaches the TLS library.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return fail(named + ", which could not be read: out of memory");
  int count = 0;
  // PEM_read_bio_X509 skips text and blocks of other kinds until it finds a certificate. Each one
  // returned is owned here, so it is freed before the result of writing it is checked.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    const bool written = PEM_write_bio_X509(out.get(), cert) == 1;
    X509_free(cert);
    if (!written) return fail(named + ", which could not be read: out of memory");
    ++count;
  }
  // The loop ends at the file's end (no further PEM block) or at a block it cannot read,
  // which is as wrong as an empty file.
  const unsigned long last = ERR_peek_last_error();
  // Reaching the end leaves an error in OpenSSL's per-thread queue. It is cleared so that later
  // TLS calls on this thread do not take it for their own.
  ERR_clear_error();
  const bool at_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                    ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (!at_end) return fail(named + ", which holds a certificate that cannot be read");
  if (count == 0) return fail(named + ", which holds no PEM certificate");
  char* data = nullptr;
  // `data` points into the memory held by `out`, so it is copied into the result before `out` is
  // freed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Gives the number with its standard reason, as in "404 Not Found". A code missing from the table
// gives the number alone, so 299 becomes "299".
std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return text + " " + reason;
  }
  return text;
}

}  // namespace velmar::http
