// Packet, DNS and TLS parsing. Every read is checked against the bytes at hand first: a record
// is outside input, and a short one is dropped rather than read past its end.
#include "audit-helper/packet.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace ot::audit_helper {
namespace {

constexpr std::size_t kPktapMinHeader = 108;
constexpr std::uint32_t kFamilyInet = 2;
constexpr std::uint32_t kFamilyInet6 = 30;

// Reads network byte order, high byte first: the bytes 01 BB give 443. There is no bounds check
// here, so the caller must already know that at + 1 lies inside b.
std::uint16_t be16(ByteSpan b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
// Low byte first, the order in which the capture record's own header fields are read. The caller
// must have checked that four bytes are at hand.
std::uint32_t le32(ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint32_t be32(ByteSpan b, std::size_t at) {
  return (static_cast<std::uint32_t>(be16(b, at)) << 16) | be16(b, at + 2);
}

bool is_family(std::uint32_t v) {
  return v == kFamilyInet || v == kFamilyInet6;
}

// The IP packet inside the frame, by link type; none when the frame can't hold its header.
std::optional<ByteSpan> ip_of_frame(std::uint32_t dlt, ByteSpan frame, ByteSpan header) {
  switch (dlt) {
    case 0:      // NULL
    case 108: {  // LOOP
      if (frame.size() < 4) return std::nullopt;
      // The family word is tried in both byte orders, because a NULL frame carries it in the
      // capturing host's order and a LOOP frame in network order. 02 00 00 00 and 00 00 00 02 both
      // pass as IPv4. The value only admits the frame; read_ip takes the version from the packet
      // itself.
      if (!is_family(le32(frame, 0)) && !is_family(be32(frame, 0))) return std::nullopt;
      return frame.subspan(4);
    }
    case 1: {  // Ethernet, with at most two VLAN tags
      if (frame.size() < 14) return std::nullopt;
      std::size_t type_at = 12;
      // Each tag moves the type field on by four bytes: it sits at 12 without tags and at 20 with
      // two, so the IP packet starts at 14 or 22. After a third tag the type read below is still a
      // tag type, and the frame is dropped.
      for (int tag = 0; tag < 2; ++tag) {
        const auto type = be16(frame, type_at);
        if (type != 0x8100 && type != 0x88A8) break;
        type_at += 4;
        if (frame.size() < type_at + 2) return std::nullopt;
      }
      const auto type = be16(frame, type_at);
      if (type != 0x0800 && type != 0x86DD) return std::nullopt;
      return frame.subspan(type_at + 2);
    }
    case 12:
    case 14:
    case 101:  // raw IP
      return frame;
    default: {
      // For other link types the record header itself gives the family and the number of
      // link-layer bytes to skip. Reading this far into the header is in bounds because
      // decode_packet requires at least kPktapMinHeader bytes.
      const std::uint32_t family = le32(header, 40);
      const std::uint32_t pre = le32(header, 44);
      if (!is_family(family) || pre > 64 || pre >= frame.size()) return std::nullopt;
      return frame.subspan(pre);
    }
  }
}

// Keeps two sizes apart: transport is what was captured, payload_length what the sender declared.
// They differ when the capture cut the packet short. The span points into the record, so it must
// not outlive those bytes.
struct IpLayer {
  std::uint8_t proto = 0;
  IpAddress source, destination;
  ByteSpan transport;                // captured transport bytes, within the IP length
  std::uint64_t payload_length = 0;  // what the IP header says the transport holds
};

std::optional<IpLayer> read_ip(ByteSpan ip) {
  if (ip.empty()) return std::nullopt;
  IpLayer out;
  const int version = ip[0] >> 4;
  if (version == 4) {
    if (ip.size() < 20) return std::nullopt;
    // The low four bits count 32-bit words, so 5 means 20 bytes, the smallest valid header; a
    // larger value means options, which are skipped.
    const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    const std::size_t total = be16(ip, 2);
    if (header < 20 || total < header) return std::nullopt;
    if ((be16(ip, 6) & 0x1FFF) != 0) return std::nullopt;  // a later fragment
    // Taking the smaller length drops link-layer padding: a 40-byte packet padded to 46 yields 20
    // transport bytes, not 26. When the capture is the shorter one, transport ends where the
    // captured bytes do.
    const std::size_t available = std::min(total, ip.size());
    if (available < header) return std::nullopt;
    out.proto = ip[9];
    std::copy_n(ip.begin() + 12, 4, out.source.bytes.begin());
    std::copy_n(ip.begin() + 16, 4, out.destination.bytes.begin());
    out.transport = ip.subspan(header, available - header);
    out.payload_length = total - header;
    return out;
  }
  if (version == 6) {
    if (ip.size() < 40) return std::nullopt;
    // Unlike the IPv4 total, the IPv6 length field leaves out the fixed 40-byte header, so it is
    // added here to make both lengths count from the start of ip.
    const std::size_t length = static_cast<std::size_t>(be16(ip, 4)) + 40;
    const std::size_t available = std::min(length, ip.size());
    std::uint8_t next = ip[6];
    std::size_t at = 40;
    // Walks the extension headers until next names something else. Length fields count 8-byte
    // units beyond the first, so 0 means 8 bytes and 2 means 24; a fragment header is 8 bytes
    // throughout. After eight headers the walk stops, and if next still names an extension,
    // decode_packet rejects it as neither TCP nor UDP.
    for (int i = 0; i < 8; ++i) {
      if (next == 0 || next == 43 || next == 60) {
        if (at + 2 > ip.size()) return std::nullopt;
        const std::size_t skip = static_cast<std::size_t>(ip[at + 1]) * 8 + 8;
        next = ip[at];
        at += skip;
      } else if (next == 44) {
        if (at + 4 > ip.size()) return std::nullopt;
        if ((be16(ip, at + 2) >> 3) != 0) return std::nullopt;  // a later fragment
        next = ip[at];
        at += 8;
      } else {
        break;
      }
    }
    // A skip may have carried at beyond the captured or declared end. This check must come before
    // the subtractions below, which would wrap around on unsigned values.
    if (available < at) return std::nullopt;
    out.proto = next;
    out.source.v6 = out.destination.v6 = true;
    std::copy_n(ip.begin() + 8, 16, out.source.bytes.begin());
    std::copy_n(ip.begin() + 24, 16, out.destination.bytes.begin());
    out.transport = ip.subspan(at, available - at);
    out.payload_length = length - at;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string address_text(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  std::array<unsigned, 8> words{};
  for (int i = 0; i < 8; ++i) words[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // RFC 5952: the longest run of two or more zero words (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Writes a word without leading zeros: 0x0db8 becomes "db8". The shift == 0 case still emits one
  // digit for a zero word.
  auto hex = [&](unsigned w) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (w >> shift) & 15;
      if (d != 0 || started || shift == 0) {
        s.push_back(kDigits[d]);
        started = true;
      }
    }
    return s;
  };
  std::string out;
  // IPv4-mapped addresses keep their dotted tail.
  const bool mapped = best == 0 && best_len == 5 && words[5] == 0xFFFF;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (mapped && i == 6) {
      out += ":" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
             std::to_string(b[14]) + "." + std::to_string(b[15]);
      break;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += hex(words[i]);
  }
  return out;
}

// Works inward: record header, link layer, IP, then TCP or UDP. Addresses and ports are turned
// from source and destination into local and remote by the direction flag, so callers needn't look
// at direction to key a flow. The returned payload is a view into record and is valid only as long
// as those bytes are.
std::optional<DecodedPacket> decode_packet(ByteSpan record) {
  if (record.size() < 8) return std::nullopt;
  const std::uint32_t header_length = le32(record, 0);
  if (le32(record, 4) != 1) return std::nullopt;
  if (header_length < kPktapMinHeader || header_length > record.size()) return std::nullopt;
  const ByteSpan header = record.first(header_length);
  const auto ip = ip_of_frame(le32(header, 8), record.subspan(header_length), header);
  if (!ip) return std::nullopt;
  const auto layer = read_ip(*ip);
  if (!layer) return std::nullopt;

  DecodedPacket p;
  const std::uint32_t flags = le32(header, 36);
  // Bit 2 marks outbound and bit 1 inbound; outbound wins if both are set. With neither, local and
  // remote can't be told apart, so the record is dropped.
  if (flags & 2) {
    p.outbound = true;
  } else if (!(flags & 1)) {
    return std::nullopt;
  }
  p.local = p.outbound ? layer->source : layer->destination;
  p.remote = p.outbound ? layer->destination : layer->source;
  p.pid = static_cast<std::int32_t>(le32(header, 52));
  std::copy_n(header.begin() + 56, 17, p.comm.begin());
  p.epid = static_cast<std::int32_t>(le32(header, 84));
  std::copy_n(header.begin() + 88, 17, p.ecomm.begin());
  p.proto = layer->proto;

  const ByteSpan t = layer->transport;
  if (layer->proto == kProtoUdp) {
    if (t.size() < 6) return std::nullopt;
    const std::size_t udp_length = be16(t, 4);
    if (udp_length < 8) return std::nullopt;
    // Counts the declared size, not the captured one: with a UDP length of 1208 and 108 transport
    // bytes captured, counted is 1200 and payload holds 100 bytes. With only 6 or 7 bytes captured
    // the packet still counts, with an empty payload.
    p.counted = udp_length - 8;
    if (t.size() >= 8) p.payload = t.subspan(8, std::min(udp_length, t.size()) - 8);
  } else if (layer->proto == kProtoTcp) {
    if (t.size() < 14) return std::nullopt;
    const std::size_t header_bytes = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (header_bytes < 20) return std::nullopt;
    // A TCP header cut short by the capture is accepted as long as the IP length had room for it;
    // the ports and flags needed here lie in the first 14 bytes. If the IP length had no room
    // either, the packet is malformed.
    if (t.size() < header_bytes && layer->payload_length < header_bytes) return std::nullopt;
    p.tcp_flags = t[13];
    p.counted = layer->payload_length > header_bytes ? layer->payload_length - header_bytes : 0;
    if (t.size() > header_bytes) p.payload = t.subspan(header_bytes);
  } else {
    return std::nullopt;
  }
  const std::uint16_t source_port = be16(t, 0), destination_port = be16(t, 2);
  p.local_port = p.outbound ? source_port : destination_port;
  p.remote_port = p.outbound ? destination_port : source_port;
  return p;
}

std::string sanitize_comm(const std::array<std::uint8_t, 17>& comm) {
  const auto end = std::find(comm.begin(), comm.end(), 0);
  const std::string raw(comm.begin(), end);
  std::string out;
  // Filtering works on code points, not bytes: U+0085 is a control character, but the byte 0x85
  // also occurs inside ordinary multi-byte characters, which a bytewise filter would break.
  for (const char32_t c : core::code_points(raw)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    core::append_utf8(out, c);
  }
  return out;
}

bool is_hostname_text(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Returns the name in lower case with dots between labels, and the position just after it in the
// record being read. With compression that position follows the first pointer, not the place the
// labels were found. A lone zero byte gives an empty name.
std::optional<std::pair<std::string, std::size_t>> read_dns_name(ByteSpan m, std::size_t p) {
  std::string name;
  std::optional<std::size_t> after_first_pointer;
  int pointers = 0;
  while (p < m.size()) {
    const std::uint8_t d = m[p];
    if (d == 0) {
      for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return std::pair{std::move(name), after_first_pointer.value_or(p + 1)};
    }
    if (d >= 64 && d < 192) return std::nullopt;
    if (d >= 192) {
      if (p + 1 >= m.size()) return std::nullopt;
      const std::size_t target = (static_cast<std::size_t>(d & 63) << 8) | m[p + 1];
      // Pointers may lead backwards or in a circle, so their number is capped; without the cap a
      // pointer to itself would loop forever.
      if (target >= m.size() || ++pointers > 16) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = p + 2;
      p = target;
      continue;
    }
    if (p + 1 + d > m.size()) return std::nullopt;
    const std::string_view label(reinterpret_cast<const char*>(m.data() + p + 1), d);
    if (!core::is_utf8(label)) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(label);
    if (name.size() > 253) return std::nullopt;
    p += 1 + d;
  }
  return std::nullopt;
}

// Accepts only a successful response with exactly one question. The addresses are filed under the
// question's name; the owner names of the answers are parsed just to get past them, so addresses
// reached through a CNAME still belong to the name that was asked for.
std::optional<DnsAnswer> parse_dns_response(ByteSpan m) {
  if (m.size() < 8) return std::nullopt;
  if (!(m[2] & 0x80) || (m[3] & 0x0F) != 0) return std::nullopt;
  if (m.size() < 12 || be16(m, 4) != 1) return std::nullopt;
  auto question = read_dns_name(m, 12);
  if (!question || question->second + 4 > m.size()) return std::nullopt;
  DnsAnswer out;
  out.name = std::move(question->first);
  std::size_t p = question->second + 4;
  const int answers = std::min<int>(be16(m, 6), 64);
  for (int i = 0; i < answers; ++i) {
    const auto owner = read_dns_name(m, p);
    if (!owner || owner->second + 10 > m.size()) return std::nullopt;
    p = owner->second;
    const std::uint16_t type = be16(m, p), klass = be16(m, p + 2), length = be16(m, p + 8);
    p += 10;
    // One record running past the end discards the whole answer, including addresses already
    // collected.
    if (p + length > m.size()) return std::nullopt;
    if (klass == 1 && type == 1 && length == 4) {
      IpAddress a;
      std::copy_n(m.begin() + p, 4, a.bytes.begin());
      out.addresses.push_back(a);
    } else if (klass == 1 && type == 28 && length == 16) {
      IpAddress a;
      a.v6 = true;
      std::copy_n(m.begin() + p, 16, a.bytes.begin());
      out.addresses.push_back(a);
    }
    p += length;
  }
  if (!is_hostname_text(out.name) || out.addresses.empty()) return std::nullopt;
  return out;
}

// Keeps no state: bytes must start at the first byte of the TLS record, and after kNeedMore the
// caller can try again with a longer prefix. kNot is final, given as soon as the bytes at hand
// rule out a usable name.
SniResult tls_client_hello_sni(ByteSpan b) {
  using Outcome = SniResult::Outcome;
  const SniResult more{Outcome::kNeedMore, {}};
  const SniResult no{Outcome::kNot, {}};
  const std::size_t n = b.size();
  if (n == 0) return more;
  if (b[0] != 22) return no;
  if (n == 1) return more;
  if (b[1] != 3) return no;
  if (n < 5) return more;
  const std::size_t record = be16(b, 3);
  if (record < 4 || record > 18432) return no;
  if (n == 5) return more;
  if (b[5] != 1) return no;
  if (n < 9) return more;
  const std::size_t h = (static_cast<std::size_t>(b[6]) << 16) | be16(b, 7);
  if (h > 65536) return no;
  // The body at hand may be shorter than the handshake's declared length h, so all later checks
  // compare against a, while h matters again only at the end.
  const std::size_t a = std::min(h, n - 9);
  const ByteSpan body = b.subspan(9, a);
  // Fixed fields up to the extensions, each of which must be at hand.
  std::size_t at = 34;
  if (at + 1 > a) return more;
  at += 1 + body[at];  // session id
  if (at + 2 > a) return more;
  at += 2 + be16(body, at);  // cipher suites
  if (at + 1 > a) return more;
  at += 1 + body[at];  // compression methods
  if (at + 2 > a) return more;
  // at now stands on the extensions' length, and g is where they end by declaration, possibly
  // beyond a. With a 32-byte session id, two cipher suites and one compression method, at goes 34,
  // 67, 73, 75, and the first extension starts at 77.
  const std::size_t g = at + 2 + be16(body, at);
  std::size_t e = at + 2;
  while (e + 4 <= g) {
    if (e + 4 > a) return more;
    const std::uint16_t type = be16(body, e);
    const std::size_t length = be16(body, e + 2);
    const std::size_t data = e + 4;
    if (type == 0) {
      if (data + length > a) return more;
      if (length < 5) return no;
      // Skips the two-byte length of the name list; the entries, each a kind byte, a two-byte
      // length and the name, are bounded by the extension's own length instead.
      std::size_t entry = 2;
      for (;;) {
        if (entry + 3 > length) return no;
        const std::uint8_t kind = body[data + entry];
        const std::size_t name_length = be16(body, data + entry + 1);
        if (entry + 3 + name_length > length) return more;
        if (kind == 0) {
          std::string name(reinterpret_cast<const char*>(body.data() + data + entry + 3),
                           name_length);
          if (!core::is_utf8(name)) return more;
          for (auto& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          }
          if (!is_hostname_text(name)) return no;
          return {Outcome::kName, std::move(name)};
        }
        entry += 3 + name_length;
      }
    }
    e = data + length;
  }
  // No name was found in the extensions walked. That is conclusive only when the whole handshake
  // body is here and the extensions end within it.
  if (n - 9 < h || g > a) return more;
  return no;
}

}  // namespace ot::audit_helper
