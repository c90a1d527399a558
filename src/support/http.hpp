#pragma once
// The one HTTPS client of the installer: a thin layer over libcurl. Servers are checked
// against the public roots built into the binary (or the roots a caller passes) and the
// certificates of the file VELMAR_EXTRA_CA_CERTS names, redirects are followed up to 10, the
// standard proxy variables apply, and the request carries no headers of ours besides an
// optional Range.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/paths.hpp"
#include "support/result.hpp"

namespace velmar::http {

using Clock = std::chrono::steady_clock;

// PEM text of the public root certificates compiled into the installer.
std::string_view builtin_roots();

// The variable naming a PEM file of certificates trusted besides the built-in roots, for
// networks whose TLS is inspected by a company's own root.
inline constexpr const char* kExtraCaVariable = "VELMAR_EXTRA_CA_CERTS";

// The certificates of the file kExtraCaVariable names, as PEM; empty text when the variable
// is unset or empty. A file that cannot be read, is not a regular file of at most 4 MiB or
// holds no certificate is an error naming the variable: a setting the user made is never
// silently dropped.
Result<std::string> extra_roots(const paths::Env& env = paths::system_env());

// Loopback, link-local, private (RFC 1918, unique local, shared address space) and
// unspecified addresses, IPv4-mapped ones included. Not an address at all: internal.
bool is_internal_address(std::string_view address, long port = 0);

// Build with designated initialisers, as Request.
struct Settings {
  // Trusted roots, PEM, and those of extra_roots(env) besides. Copied when the client is built.
  std::string_view roots_pem = builtin_roots();
  paths::Env env = paths::system_env();
  // Whole exchange, from connecting to the last byte of the body; none means no limit.
  std::optional<std::chrono::milliseconds> total_limit;
  // A call to a service on this machine's loopback: straight to it, whatever the proxy
  // variables say (a proxy elsewhere cannot reach it), and no redirect followed, so that
  // whatever answers on the port cannot send the call on to another local service; a 3xx
  // is then the final answer. Plain HTTP, so no extra roots are read.
  bool direct = false;
  // Whether a peer address (numeric, as "10.0.0.1" or "::1", with its port) is on this machine
  // or a private network. A redirect that started at an address outside is never followed to
  // one inside. Tests swap in their own view of which loopback ports are "outside".
  std::function<bool(std::string_view address, long port)> internal_address = is_internal_address;
};

// The head of the final response (after redirects).
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // none when absent, chunked or unreadable
  std::optional<std::string> content_range;     // as sent; empty when sent twice
  std::optional<std::string> retry_after;       // as sent; empty when sent twice
};

enum class Next { more, stop };

// Build with designated initialisers (`{.url = u, .deadline = d}`): several members share a
// type, and a limit given by position could silently land in another slot.
struct Request {
  std::string url;
  std::optional<std::string> range;  // value of the Range header, e.g. "bytes=400-"
  // Longest wait for the whole response head from the start of the request, and then for
  // each next piece of the body: a server that trickles its head is as stuck as a silent one.
  std::optional<Clock::duration> stall_limit;
  // The request is abandoned when this passes, wherever it stands.
  std::optional<Clock::time_point> deadline;
  std::stop_token stop;
  // Value of the Accept header in place of the default, e.g. "text/event-stream".
  std::optional<std::string> accept;
};

enum class Outcome {
  completed,  // the body ended normally
  stopped,    // a callback asked to stop
  failed,     // transport failure; `error` holds the client's one-line text
  stalled,    // no complete head, or no body data, within the stall limit
  expired,    // the request's deadline passed
  cancelled,  // the stop token was requested
};

struct Ending {
  Outcome outcome = Outcome::failed;
  bool head_received = false;
  std::string error;
  // A failure to connect, or a time limit of the client that ran out.
  bool connect_or_timeout = false;
};

using OnHead = std::function<Next(const Head&)>;
using OnChunk = std::function<Next(std::string_view)>;

// One client for one command call; attempts of that call reuse its connections. Not for
// use from two threads at once.
class Client {
 public:
  // Fails with the library's text when the client cannot be set up.
  static Result<Client> build(const Settings& settings);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET with a streamed body. `on_head` sees the final response's head before any body;
  // `on_chunk` sees each piece of the body as it arrives. Either may stop the transfer.
  Ending get(const Request& request, const OnHead& on_head, const OnChunk& on_chunk);
  // POST without a body; otherwise as get().
  Ending post(const Request& request, const OnHead& on_head, const OnChunk& on_chunk);

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A field's decimal number: digits only, no sign or blanks, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

// The pause a Retry-After value asks for, in whole seconds from `now`: delta-seconds, or an
// HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) with a date already past
// giving 0. None for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value,
                                               std::chrono::system_clock::time_point now);

// "404 Not Found"; just the number for a code without a standard reason phrase.
std::string status_text(long status);

}  // namespace velmar::http
