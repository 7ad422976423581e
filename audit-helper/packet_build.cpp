/*
 * Builds packets and messages byte by byte, the counterpart of the parsing in packet.cpp. The
 * pieces nest from the inside out: a DNS or TLS message becomes the payload of udp or tcp, that
 * segment goes into ipv4, and pktap wraps the result as a capture record. Lengths and checksums
 * are computed from the finished inner part, so the inner part has to be complete first. Sizes are
 * narrowed to their field widths without a check, so callers must keep them small enough to fit.
 */
#include "audit-helper/packet_build.hpp"

namespace ot::audit_helper::packet_build {
namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// The Internet checksum: adds big-endian 16-bit words, pads an odd last byte with a zero, folds
// the carries back in and inverts. The bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402, so 0xFBFD.
// The checksum field inside data must still be zero.
std::uint16_t checksum(const Bytes& data, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  if (data.size() % 2) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes each label behind its length byte and ends with a zero: "a.bc" becomes 01 a 02 b c 00. A
// trailing dot adds nothing. Labels must stay below 64 bytes, since read_dns_name takes larger
// length bytes as pointers or errors.
void put_name(Bytes& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

}  // namespace

Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes out;
  put16(out, sport);
  put16(out, dport);
  put16(out, static_cast<std::uint16_t>(8 + payload.size()));
  put16(out, 0);  // no checksum, as UDP over IPv4 allows
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes tcp(const Ipv4& src, const Ipv4& dst, std::uint16_t sport, std::uint16_t dport,
          std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const Bytes& payload) {
  Bytes out;
  put16(out, sport);
  put16(out, dport);
  put32(out, seq);
  put32(out, ack);
  // The upper four bits hold the header length in 32-bit words: 5 words, 20 bytes, so no options
  // follow.
  out.push_back(5 << 4);
  out.push_back(flags);
  put16(out, 65535);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  // TCP's checksum also covers a pseudo header of addresses, protocol and segment length, which is
  // summed but not sent. It is built once out is complete with a zero checksum field, and the
  // result is then patched in at offset 16.
  Bytes pseudo(src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  pseudo.push_back(0);
  pseudo.push_back(6);
  put16(pseudo, static_cast<std::uint16_t>(out.size()));
  pseudo.insert(pseudo.end(), out.begin(), out.end());
  const std::uint16_t sum = checksum(pseudo);
  out[16] = static_cast<std::uint8_t>(sum >> 8);
  out[17] = static_cast<std::uint8_t>(sum);
  return out;
}

Bytes ipv4(const Ipv4& src, const Ipv4& dst, std::uint8_t proto, const Bytes& segment) {
  Bytes out;
  out.push_back(0x45);
  out.push_back(0);
  put16(out, static_cast<std::uint16_t>(20 + segment.size()));
  put16(out, 0);
  put16(out, 0x4000);  // don't fragment
  out.push_back(64);
  out.push_back(proto);
  put16(out, 0);
  out.insert(out.end(), src.begin(), src.end());
  out.insert(out.end(), dst.begin(), dst.end());
  // Only the header is covered, so the sum is taken before the segment is appended.
  const std::uint16_t sum = checksum(out);
  out[10] = static_cast<std::uint8_t>(sum >> 8);
  out[11] = static_cast<std::uint8_t>(sum);
  out.insert(out.end(), segment.begin(), segment.end());
  return out;
}

Bytes pktap(bool outbound, std::int32_t pid, std::string_view comm, const Bytes& ip_packet) {
  // At most 16 bytes are kept, leaving room for a NUL in the 17-byte name fields that
  // decode_packet reads.
  const std::string name(comm.substr(0, 16));
  Bytes frame = {2, 0, 0, 0};  // the DLT_NULL family word
  frame.insert(frame.end(), ip_packet.begin(), ip_packet.end());
  return pktap_record(
      {.flags = outbound ? 2u : 1u, .pid = pid, .comm = name, .epid = pid, .ecomm = name}, frame);
}

Bytes dns_query(std::uint16_t id, std::string_view name) {
  Bytes out;
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put_name(out, name);
  put16(out, 1);  // A
  put16(out, 1);  // IN
  return out;
}

Bytes dns_answer_a(std::uint16_t id, std::string_view name, const Ipv4& address,
                   std::uint32_t ttl) {
  Bytes out;
  put16(out, id);
  put16(out, 0x8180);  // response, recursion desired and available
  put16(out, 1);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put_name(out, name);
  put16(out, 1);
  put16(out, 1);
  // A compression pointer: the top two bits mark it and the rest is offset 12, right after the
  // fixed DNS header, where the question's name starts.
  put16(out, 0xC00C);  // the name above
  put16(out, 1);
  put16(out, 1);
  put32(out, ttl);
  put16(out, 4);
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

Bytes tls_client_hello(std::string_view server_name) {
  Bytes sni;
  // The list length covers the kind byte, the two-byte name length and the name. For a 9-byte name
  // it is 12, and the whole extension, with this field, is 14 bytes.
  put16(sni, static_cast<std::uint16_t>(server_name.size() + 3));
  sni.push_back(0);  // host name
  put16(sni, static_cast<std::uint16_t>(server_name.size()));
  sni.insert(sni.end(), server_name.begin(), server_name.end());
  Bytes extensions;
  // With this extension in front, a reader has to step over an unrelated one before it reaches
  // server_name.
  put16(extensions, 0x000B);  // ec_point_formats
  put16(extensions, 2);
  extensions.push_back(1);
  extensions.push_back(0);
  put16(extensions, 0x0000);  // server_name
  put16(extensions, static_cast<std::uint16_t>(sni.size()));
  extensions.insert(extensions.end(), sni.begin(), sni.end());
  Bytes body;
  put16(body, 0x0303);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i));
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0xA0 + i));
  put16(body, 4);
  put16(body, 0x1301);
  put16(body, 0x1302);
  body.push_back(1);
  body.push_back(0);  // no compression
  put16(body, static_cast<std::uint16_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  Bytes handshake;
  handshake.push_back(1);  // ClientHello
  // The handshake length is three bytes wide: the top byte goes first, then the low 16 bits.
  handshake.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  put16(handshake, static_cast<std::uint16_t>(body.size()));
  handshake.insert(handshake.end(), body.begin(), body.end());
  Bytes record;
  record.push_back(22);  // handshake
  put16(record, 0x0301);
  put16(record, static_cast<std::uint16_t>(handshake.size()));
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace ot::audit_helper::packet_build
