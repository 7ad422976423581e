// Builds captured packet records as the capture device delivers them (PKTAP header, DLT_NULL
// link word, IPv4, UDP or TCP, DNS and TLS payloads). Used by the fixture and by tests; pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/packet_capture.hpp"

namespace ot::audit_helper::packet_build {

using Bytes = std::vector<std::uint8_t>;
using Ipv4 = std::array<std::uint8_t, 4>;

enum TcpFlags : std::uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload);
Bytes tcp(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
          std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const Bytes& payload);
// An IPv4 packet (time to live 64) around a transport segment of protocol proto (6 or 17).
Bytes ipv4(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, const Bytes& segment);
// The capture header and a frame behind it.
using platform::PktapFields;
inline Bytes pktap_record(const PktapFields& fields, const Bytes& frame) {
  return platform::pktap_record(fields, frame);
}
// The PKTAP record: header (link type DLT_NULL, interface en0), the family word 2 and the IPv4
// packet; the same process as pid and effective pid. comm is cut to 16 bytes.
Bytes pktap(bool outbound, std::int32_t pid, std::string_view comm, const Bytes& ip_packet);

Bytes dns_query(std::uint16_t id, std::string_view name);
Bytes dns_answer_a(std::uint16_t id, std::string_view name, const Ipv4& address, std::uint32_t ttl);
Bytes tls_client_hello(std::string_view server_name);

std::string to_hex(const Bytes& bytes);

}  // namespace ot::audit_helper::packet_build
