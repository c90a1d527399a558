#include "terminal/hints.hpp"

#include <array>
#include <cstdlib>

#include "support/text.hpp"

namespace velmar::terminal {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

struct Proxy {
  std::string scheme, host, port;
};

// "http://user:pass@host:3128/", "host:3128", "socks5h://[::1]:1080": the parts libcurl reads,
// with its default ports.
std::optional<Proxy> parse_proxy(std::string_view value) {
  value = text::trim_ascii(value);
  if (value.empty()) return std::nullopt;
  Proxy p{"http", "", ""};
  if (auto sep = value.find("://"); sep != std::string_view::npos) {
    p.scheme = text::ascii_lower(std::string(value.substr(0, sep)));
    value.remove_prefix(sep + 3);
  }
  value = value.substr(0, value.find_first_of("/?#"));
  if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(value.substr(1, close - 1));
    if (value.substr(close + 1).starts_with(':')) port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    p.host = std::string(value.substr(0, colon));
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  p.port = !port.empty() ? std::string(port) : p.scheme == "https" ? "443" : "1080";
  return p;
}

std::string shown(const Proxy& p) {
  bool v6 = p.host.find(':') != std::string::npos;
  return p.scheme + "://" + (v6 ? "[" + p.host + "]" : p.host) + ":" + p.port;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> network_hint(std::string_view error, const EnvLookup& env) {
  if (contains(error, "unable to get local issuer certificate") ||
      contains(error, "self-signed certificate in certificate chain") ||
      contains(error, "self signed certificate in certificate chain"))
    return std::string(
        "The server's certificate is not signed by a root this installer knows. On a network "
        "that inspects TLS, set VELMAR_EXTRA_CA_CERTS to a PEM file holding that network's "
        "root certificate.");
  // In the order libcurl looks for a proxy of an HTTPS or an HTTP address.
  static constexpr std::array<std::string_view, 5> kProxyVars = {
      "https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"};
  for (auto var : kProxyVars) {
    auto value = env(var);
    if (!value) continue;
    auto proxy = parse_proxy(*value);
    if (!proxy) continue;
    const std::string named = "The proxy " + shown(*proxy) + " (from " + std::string(var) + ")";
    if (contains(error, "Failed to connect to " + proxy->host + " port " + proxy->port + " "))
      return named + " is not answering: start it, or correct or unset " + std::string(var) + ".";
    if (contains(error, "Could not resolve proxy: " + proxy->host))
      return named + " has a name that cannot be resolved: correct or unset " + std::string(var) +
             ".";
    if (contains(error, "CONNECT tunnel failed") || contains(error, "from proxy after CONNECT"))
      return named + " refused the connection to the release server.";
  }
  return std::nullopt;
}

}  // namespace velmar::terminal
