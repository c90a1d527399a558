#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <utility>

namespace velmar::http {

namespace {

// Large enough that a fast link is not throttled by per-chunk overhead.
constexpr long kBufferSize = 256 * 1024;
constexpr long kMaxRedirects = 10;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
  v = trim(v);
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
};

}  // namespace

struct Client::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string roots;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request in flight.
  const OnHead* on_head = nullptr;
  const OnChunk* on_chunk = nullptr;
  bool head_done = false;
  bool stopped = false;  // a callback asked to stop
  std::string callback_error;
  Clock::time_point last_data;
  // Headers of the response being read; reset on each status line.
  bool has_location = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;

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
    last_data = Clock::now();
    return !stopped && callback_error.empty();
  }

  bool finish_head() {
    head_done = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Head head{status, chunked ? std::nullopt : content_length};
    return call([&] { return (*on_head)(head); });
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    const size_t len = size * count;
    if (s->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      s->has_location = false;
      s->chunked = false;
      s->content_length.reset();
      return len;
    }
    if (trim(line).empty()) {
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      // Interim responses and redirects that libcurl follows are not the final head.
      if (status / 100 == 1 || (status / 100 == 3 && s->has_location)) return len;
      return s->finish_head() ? len : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    auto name = line.substr(0, colon);
    auto value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      s->content_length = parse_length(value);
    } else if (iequals(name, "location")) {
      s->has_location = !value.empty();
    } else if (iequals(name, "transfer-encoding")) {
      s->chunked = value.find("chunked") != std::string_view::npos;
    }
    return len;
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    const size_t len = size * count;
    if (!s->head_done && !s->finish_head()) return 0;
    return s->call([&] { return (*s->on_chunk)(std::string_view(data, len)); }) ? len : 0;
  }

  std::string curl_error(CURLcode code) const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(const Settings& settings) {
  if (!global_init()) return fail("failed to initialise libcurl");
  auto s = std::make_unique<State>();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (s->easy == nullptr || s->multi == nullptr) return fail("failed to initialise libcurl");
  s->roots.assign(settings.roots_pem);

  CURL* e = s->easy;
  curl_blob roots{s->roots.data(), s->roots.size(), CURL_BLOB_COPY};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, s->errbuf);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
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
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_HEADERFUNCTION, &State::header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(s.get()));
  set(CURLOPT_WRITEFUNCTION, &State::write_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(s.get()));
  if (settings.total_limit)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_limit->count()));
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return Client(std::move(s));
}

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

  // libcurl reads the proxy variables itself but skips upper-case HTTP_PROXY.
  std::optional<std::string> http_proxy;
  if (*scheme == "http" && !env("http_proxy")) http_proxy = env("HTTP_PROXY");
  curl_easy_setopt(e, CURLOPT_PROXY,
                   http_proxy && !http_proxy->empty() ? http_proxy->c_str() : nullptr);

  Slist headers;
  std::string range_header;
  if (request.range) {
    range_header = "Range: " + *request.range;
    headers.list = curl_slist_append(nullptr, range_header.c_str());
  }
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

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK)
    return {Outcome::failed, false, "failed to start the request"};
  std::stop_callback wake(request.stop, [m = s.multi] { curl_multi_wakeup(m); });

  Ending end;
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
      if (!s.callback_error.empty())
        end = {Outcome::failed, s.head_done, s.callback_error};
      else if (s.stopped)
        end = {Outcome::stopped, s.head_done, ""};
      else if (result != CURLE_OK)
        end = {Outcome::failed, s.head_done, s.curl_error(result)};
      else
        end = {Outcome::completed, s.head_done, ""};
      break;
    }
    if (request.stop.stop_requested()) {
      end = {Outcome::cancelled, s.head_done, ""};
      break;
    }

    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
    if (request.deadline) {
      if (now >= *request.deadline) {
        end = {Outcome::expired, s.head_done, ""};
        break;
      }
      wait = std::min(wait, *request.deadline - now);
    }
    if (request.stall_limit && s.head_done) {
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
  s.on_head = nullptr;
  s.on_chunk = nullptr;
  return end;
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  std::string text = std::to_string(status);
  if (reason != nullptr) text += std::string(" ") + reason;
  return text;
}

}  // namespace velmar::http
