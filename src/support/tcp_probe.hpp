#pragma once
// The launcher's sign of life: a TCP connection to its loopback port that opens in time.
#include <chrono>
#include <string>

namespace velmar::net {

// Whether a TCP connection to `ipv4`:`port` opens within `limit`. The connection is closed
// at once; nothing is sent.
bool tcp_connects(const std::string& ipv4, int port, std::chrono::milliseconds limit);

}  // namespace velmar::net
