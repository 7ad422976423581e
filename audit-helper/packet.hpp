// Reading captured packets: the capture record's header, the link layer, IPv4 and IPv6, TCP and
// UDP, DNS answers and TLS ClientHello server names. Pure functions over outside bytes: nothing
// is read past what was captured. Used on the hub thread and by tests.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ot::audit_helper {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  auto operator<=>(const IpAddress&) const = default;
};

// Dotted decimal, or the RFC 5952 text of an IPv6 address.
std::string address_text(const IpAddress& address);

struct DecodedPacket {
  bool outbound = false;
  std::int32_t pid = 0;
  std::int32_t epid = 0;
  std::array<std::uint8_t, 17> comm{};
  std::array<std::uint8_t, 17> ecomm{};
  std::uint8_t proto = 0;
  IpAddress local, remote;
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint8_t tcp_flags = 0;
  std::uint64_t counted = 0;  // transport payload bytes the packet carried
  ByteSpan payload;           // the part of that payload that was captured
};

// The capture record down to TCP or UDP; none for anything malformed, cut short or unsupported.
std::optional<DecodedPacket> decode_packet(ByteSpan record);

// A process short name: up to the first NUL, invalid UTF-8 replaced, control characters gone.
std::string sanitize_comm(const std::array<std::uint8_t, 17>& comm);

// 1 to 253 bytes of ASCII letters, digits, "-", "." and "_".
bool is_hostname_text(std::string_view text);

struct DnsAnswer {
  std::string name;
  std::vector<IpAddress> addresses;
};
std::optional<std::pair<std::string, std::size_t>> read_dns_name(ByteSpan message,
                                                                 std::size_t position);
std::optional<DnsAnswer> parse_dns_response(ByteSpan message);

struct SniResult {
  enum class Outcome { kName, kNeedMore, kNot };
  Outcome outcome = Outcome::kNot;
  std::string name;
};
SniResult tls_client_hello_sni(ByteSpan bytes);

}  // namespace ot::audit_helper
