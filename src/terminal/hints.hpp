#pragma once
// What a network failure most likely means for the user, said in a line after the failure:
// a server certificate no built-in root vouches for (a network that inspects TLS), or a proxy
// that does not answer. The failure's own text stays as it was.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::terminal {

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// The line to add after `error`, if one applies. A proxy is named by its scheme, host and
// port only: the user and password a proxy URL may hold are never repeated.
std::optional<std::string> network_hint(std::string_view error, const EnvLookup& env);

}  // namespace velmar::terminal
