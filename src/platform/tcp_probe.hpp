// One TCP connection attempt with a time limit, telling an unreachable host apart from any
// other failure. Any thread. The VM attach program uses it to wait for a guest's ssh port.
#pragma once

#include <chrono>
#include <string>

namespace ot::platform {

enum class TcpProbe { connected, host_unreachable, failed };

// Connects to address:port (a numeric IPv4 or IPv6 address) and closes at once. An address that
// doesn't read as one is a plain failure.
TcpProbe tcp_probe(const std::string& address, unsigned port, std::chrono::milliseconds limit);

}  // namespace ot::platform
