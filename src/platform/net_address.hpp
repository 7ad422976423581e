// Network addresses and the system resolver: address texts read, names resolved forward
// (getaddrinfo) and addresses named back (getnameinfo, a name required). Any thread; the
// resolver calls block for as long as the system's resolver takes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

struct NetAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  auto operator<=>(const NetAddress&) const = default;
};

// An IPv4 dotted-decimal or IPv6 address text; none for anything else.
std::optional<NetAddress> parse_ip_address(std::string_view text);

// The address's standard text (dotted decimal, or RFC 5952 for IPv6).
std::string format_ip_address(const NetAddress& address);

// Every address the resolver gives for the name; empty on failure.
std::vector<NetAddress> resolve_host(const std::string& name);

// The address's name from reverse lookup; none when there is none.
std::optional<std::string> reverse_name(const NetAddress& address);

}  // namespace ot::platform
