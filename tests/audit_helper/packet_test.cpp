// Captured packets through the decoder and the flow tracker, as tables of records made by the
// record builder: link layers and IP, flow life, DNS answers and TLS server names.
#include "audit-helper/flows.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "audit-helper/packet.hpp"
#include "audit-helper/packet_build.hpp"

namespace ot::audit_helper {
namespace {

using nlohmann::json;
namespace pb = packet_build;
using pb::Bytes;

// Builds captured packets byte by byte and checks what the decoder, the flow tracker, the DNS
// reader and the TLS server name reader make of them. The builders nest: a TCP or UDP segment goes
// into an IP packet, a link-layer header goes in front, and a capture record with pid and
// direction wraps the result. Decoder tests look at the decoded packet, while tracker tests pass
// records with explicit times and parse the JSON lines written. The tracker keeps flows, DNS
// queries and names between calls, so the order and times of packets are part of each test.
constexpr std::int32_t kPid = 100;  // the served user's process
const pb::Ipv4 kLocal = {192, 168, 1, 20};
const pb::Ipv4 kServer = {203, 0, 113, 7};
const pb::Ipv4 kResolver = {192, 168, 1, 1};

// The local arguments stay this machine's end in both directions; outbound false swaps addresses
// and ports in the headers. It doesn't set the capture record's direction, so an inbound packet
// also needs flags 1 in record().
Bytes v4_tcp(std::uint8_t flags, const Bytes& payload = {}, bool outbound = true,
             std::uint16_t local_port = 50000, std::uint16_t remote_port = 443,
             pb::Ipv4 remote = kServer) {
  return outbound
             ? pb::ipv4(kLocal, remote, 6,
                        pb::tcp(kLocal, remote, local_port, remote_port, flags, 1, 1, payload))
             : pb::ipv4(remote, kLocal, 6,
                        pb::tcp(remote, kLocal, remote_port, local_port, flags, 1, 1, payload));
}

Bytes v4_udp(const Bytes& payload, bool outbound, std::uint16_t local_port,
             std::uint16_t remote_port, pb::Ipv4 remote = kResolver) {
  return outbound ? pb::ipv4(kLocal, remote, 17, pb::udp(local_port, remote_port, payload))
                  : pb::ipv4(remote, kLocal, 17, pb::udp(remote_port, local_port, payload));
}

// An IPv6 packet from 2001:db8::1 to 2001:db8::2 with extension headers given whole.
Bytes v6(std::uint8_t next, const Bytes& extensions, const Bytes& rest) {
  // 0x60 puts version 6 in the top four bits. The length field leaves out the 40-byte header but
  // includes the extension headers, and next names the first extension, or the transport when
  // there is none.
  Bytes out = {0x60, 0, 0, 0};
  const std::size_t length = extensions.size() + rest.size();
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(next);
  out.push_back(64);
  // Source first, ending in 1, then destination, ending in 2.
  for (std::uint8_t last : {1, 2}) {
    Bytes a(16, 0);
    a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = last;
    out.insert(out.end(), a.begin(), a.end());
  }
  out.insert(out.end(), extensions.begin(), extensions.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The four bytes in front give the address family. The default is 2 for IPv4 with the low byte
// first; cases pass other words to try the opposite byte order, IPv6 and an unknown family.
Bytes frame_null(const Bytes& ip, Bytes word = {2, 0, 0, 0}) {
  word.insert(word.end(), ip.begin(), ip.end());
  return word;
}

// Flags 2 marks the packet as outbound and 1 as inbound. The pid goes into both the process and
// the effective process field, so attribution can't depend on which one is read.
Bytes record(const Bytes& frame, std::uint32_t dlt = 0, std::uint32_t flags = 2,
             std::int32_t pid = kPid) {
  return pb::pktap_record(
      {.dlt = dlt, .flags = flags, .pid = pid, .comm = "curl", .epid = pid, .ecomm = "curl"},
      frame);
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PacketDecoding, LinkLayersAndIp) {
  const Bytes ip = v4_tcp(pb::kSyn);
  const Bytes tcp_segment = pb::tcp(kLocal, kServer, 50000, 443, pb::kSyn, 1, 1, {});
  const Bytes ether = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes vlan = {0x81, 0x00, 0, 5};
  const Bytes qinq = {0x88, 0xA8, 0, 6};
  const Bytes ipv4_type = {0x08, 0x00};
  // The second byte of these headers counts 8-byte units beyond the first eight bytes: 0 means 8
  // bytes and 1 means 16. Taking a fixed size would put the start of the TCP header in the wrong
  // place.
  const Bytes hop_by_hop = {60, 0, 0, 0, 0, 0, 0, 0};      // next: destination options
  const Bytes destination_opts = {6, 1, 0, 0, 0, 0, 0, 0,  // next: TCP, 16 bytes long
                                  0, 0, 0, 0, 0, 0, 0, 0};
  // The offset takes the upper 13 bits of the 16-bit field and the lowest bit says that more
  // fragments follow. 0x0001 is therefore offset 0 with more to come, and 0x0009 is offset 1 with
  // more to come.
  const Bytes first_fragment = {6, 0, 0x00, 0x01, 0, 0, 0, 1};  // offset 0, more to come
  const Bytes later_fragment = {6, 0, 0x00, 0x09, 0, 0, 0, 1};  // offset 1
  Bytes fragment_v4 = ip;
  // A later fragment has no TCP header, so reading ports from it would invent a flow; it has to be
  // dropped.
  fragment_v4[7] = 1;  // offset 8 bytes: a later fragment
  Bytes more_fragments_v4 = ip;
  // This flag shares its byte with the high bits of the offset, so the decoder has to mask it out.
  // The header is changed after it was built and the packet must still decode, so the IP checksum
  // can't be a condition.
  more_fragments_v4[6] = 0x20;  // more fragments follow, but this is the first
  Bytes short_header = record(frame_null(ip));
  short_header[0] = 107;
  Bytes no_packet = record(frame_null(ip));
  no_packet[4] = 0;
  Bytes too_long = record(frame_null(ip));
  // Low byte first, 0xFF and 0x01 make a header length of 511, more than the whole record holds.
  too_long[0] = 0xFF;
  too_long[1] = 0x01;
  const Bytes v6_header = v6(6, {}, tcp_segment);
  // A link type with no layout of its own: the record's family and pre_length say what follows and
  // how many bytes to skip. The filler is 0xEE, which can't pass for the start of an IP header. A
  // skip of 6 is accepted and one of 65 refused, though the bytes are there in both cases.
  auto other = [&](std::uint32_t family, std::uint32_t pre) {
    return pb::pktap_record({.dlt = 9999,
                             .family = family,
                             .pre_length = pre,
                             .pid = kPid,
                             .comm = "c",
                             .epid = kPid,
                             .ecomm = "c"},
                            cat(Bytes(pre, 0xEE), ip));
  };

  // In the inbound row the IP packet is the one built as outbound and only the record's flag
  // differs, yet local and remote change places: direction comes from the capture record, not from
  // the addresses. With neither flag there is no way to tell the ends apart and the packet is
  // dropped. Ethernet may carry two VLAN tags, not three.
  struct Case {
    const char* name;
    Bytes record;
    const char* local = nullptr;  // none: dropped
    const char* remote = nullptr;
  } cases[] = {
      {"null, family in host order", record(frame_null(ip)), "192.168.1.20", "203.0.113.7"},
      {"null, family in network order", record(frame_null(ip, {0, 0, 0, 2})), "192.168.1.20",
       "203.0.113.7"},
      {"loop, IPv6", record(frame_null(v6(6, {}, tcp_segment), {0, 0, 0, 30}), 108), "2001:db8::1",
       "2001:db8::2"},
      {"null, other family", record(frame_null(ip, {7, 0, 0, 0}))},
      {"null, word cut short", record({2, 0, 0})},
      {"ethernet", record(cat(cat(ether, ipv4_type), ip), 1), "192.168.1.20", "203.0.113.7"},
      {"ethernet, one tag", record(cat(cat(cat(ether, vlan), ipv4_type), ip), 1), "192.168.1.20",
       "203.0.113.7"},
      {"ethernet, two tags", record(cat(cat(cat(cat(ether, qinq), vlan), ipv4_type), ip), 1),
       "192.168.1.20", "203.0.113.7"},
      {"ethernet, three tags",
       record(cat(cat(cat(cat(cat(ether, vlan), vlan), vlan), ipv4_type), ip), 1)},
      {"ethernet, tag cut short", record(cat(ether, {0x81, 0x00, 0}), 1)},
      {"ethernet, ARP", record(cat(cat(ether, {0x08, 0x06}), ip), 1)},
      {"raw 12", record(ip, 12), "192.168.1.20", "203.0.113.7"},
      {"raw 14", record(ip, 14), "192.168.1.20", "203.0.113.7"},
      {"raw 101", record(ip, 101), "192.168.1.20", "203.0.113.7"},
      {"other link, family and length", other(2, 6), "192.168.1.20", "203.0.113.7"},
      {"other link, header too long", other(2, 65)},
      {"other link, other family", other(7, 6)},
      {"IPv4 later fragment", record(frame_null(fragment_v4))},
      {"IPv4 first fragment", record(frame_null(more_fragments_v4)), "192.168.1.20", "203.0.113.7"},
      {"IPv6 hop-by-hop and destination options",
       record(frame_null(v6(0, cat(hop_by_hop, destination_opts), tcp_segment))), "2001:db8::1",
       "2001:db8::2"},
      {"IPv6 first fragment", record(frame_null(v6(44, first_fragment, tcp_segment))),
       "2001:db8::1", "2001:db8::2"},
      {"IPv6 later fragment", record(frame_null(v6(44, later_fragment, tcp_segment)))},
      {"IPv6 fragment header cut short", record(frame_null(v6(44, {6, 0, 0}, {})))},
      {"IPv6 cut before 40 bytes",
       record(frame_null(Bytes(v6_header.begin(), v6_header.begin() + 39)))},
      {"IP version 5", record(frame_null(cat({0x50}, Bytes(40, 0))))},
      {"no direction", record(frame_null(ip), 0, 0)},
      {"inbound", record(frame_null(ip), 0, 1), "203.0.113.7", "192.168.1.20"},
      {"header below 108", short_header},
      {"no packet follows", no_packet},
      {"header past the record", too_long},
      {"ICMP", record(frame_null(pb::ipv4(kLocal, kServer, 1, Bytes(8, 0))))},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = decode_packet(c.record);
    // A row without a local address expects no packet at all, so there are no fields to compare.
    if (!c.local) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(address_text(p->local), c.local);
    EXPECT_EQ(address_text(p->remote), c.remote);
    EXPECT_EQ(p->proto, kProtoTcp);
    EXPECT_EQ(p->pid, kPid);
  }
}

// counted is the payload size the headers claim and feeds the traffic totals; payload is just the
// bytes present in the capture. Keeping them apart lets totals stay right when packets are
// captured in part.
TEST(PacketDecoding, CountedAgainstCapturedBytes) {
  // UDP: the payload is cut to the UDP length and to what was captured.
  Bytes udp = v4_udp(Bytes(100, 'u'), true, 5000, 9000);
  auto p = decode_packet(record(frame_null(udp)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->counted, 100u);
  EXPECT_EQ(p->payload.size(), 100u);
  // 20 bytes of IP header, 8 of UDP header and 30 of the 100 payload bytes: counted stays 100
  // while payload shrinks to 30.
  udp.resize(20 + 8 + 30);  // captured only in part
  p = decode_packet(record(frame_null(udp)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->counted, 100u);
  EXPECT_EQ(p->payload.size(), 30u);
  // Seven bytes still include the ports and the length field, which ends at byte 6; only the
  // checksum is cut.
  udp.resize(20 + 7);  // header incomplete: counted, no payload
  p = decode_packet(record(frame_null(udp)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 0u);
  // Five bytes cut the length field in half, so there is nothing to count from and the packet is
  // refused.
  udp.resize(20 + 5);
  EXPECT_FALSE(decode_packet(record(frame_null(udp))));
  Bytes bad_length = v4_udp({}, true, 1, 2);
  // Byte 5 is the low half of the UDP length. The length includes the 8-byte header, so 7 is
  // impossible, and subtracting 8 from it would wrap around.
  bad_length[20 + 5] = 7;  // UDP length 7
  EXPECT_FALSE(decode_packet(record(frame_null(bad_length))));

  // TCP: counted from the IP length, the payload only as captured.
  Bytes tcp = v4_tcp(pb::kAck | pb::kPsh, Bytes(500, 'x'));
  // The data offset is in byte 12 and the flags in byte 13, so 14 bytes suffice. The IP length of
  // 540 less 20 for IP and 20 for TCP gives 500, although no payload was captured.
  tcp.resize(20 + 14);  // flags and offset captured, not the whole header
  p = decode_packet(record(frame_null(tcp)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->counted, 500u);
  EXPECT_TRUE(p->payload.empty());
  // One byte less loses the flags, without which the flow's state can't be followed.
  tcp.resize(20 + 13);
  EXPECT_FALSE(decode_packet(record(frame_null(tcp))));
  Bytes short_offset = v4_tcp(pb::kAck);
  // The upper four bits count 32-bit words, so 4 means 16 bytes, below TCP's minimum of 20.
  short_offset[20 + 12] = 4 << 4;  // a 16-byte header
  EXPECT_FALSE(decode_packet(record(frame_null(short_offset))));
}

TEST(PacketDecoding, AddressTextAndComm) {
  // The longest run of zero groups is shortened: 2001:0:0:1::1 has runs of two and three, and the
  // second wins. With equal runs, as in fe80::abcd:0:0:0, the first wins, and a single zero group
  // is written out. IPv4-mapped addresses end in dotted form.
  const std::pair<std::array<std::uint8_t, 16>, const char*> cases[] = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(address_text({true, bytes}), text);

  // Fills the 17-byte field and leaves zeros behind shorter names. A 17-character name leaves no
  // terminating zero, so the reader has to stop at the field's end too.
  auto comm = [](std::string_view s) {
    std::array<std::uint8_t, 17> c{};
    std::copy_n(s.begin(), std::min<std::size_t>(17, s.size()), c.begin());
    return c;
  };
  // Control characters are removed, not replaced.
  EXPECT_EQ(sanitize_comm(comm("cu\x01rl\x7f")), "curl");
  EXPECT_EQ(sanitize_comm(comm("seventeen-bytes-x")), "seventeen-bytes-x");
  // 0xFF can't occur in UTF-8 and becomes U+FFFD, so the name can go into JSON.
  EXPECT_EQ(sanitize_comm(comm("a\xff")), "a\xEF\xBF\xBD");
  // These two bytes are one control character, U+0085, and go together; filtering single bytes
  // below 0x20 would miss it.
  EXPECT_EQ(sanitize_comm(comm("\xC2\x85x")), "x");
  // The explicit length carries the zero byte into the field. What follows the first zero is
  // ignored.
  EXPECT_EQ(sanitize_comm(comm(std::string_view("ab\0cd", 5))), "ab");
}

// The tracker with pid 100 served, collecting lines.
struct Tracker {
  FlowTracker flows;
  std::vector<json> lines;
  // Tests add pids here; the callback reads the set anew for each question and ignores the time it
  // is given.
  std::set<std::int64_t> served = {kPid};
  // Lines pile up in the tracker until take() is called, so one check can cover several packets
  // and sweeps.
  void packet(std::int64_t ts, const Bytes& r) {
    std::vector<std::string> out;
    flows.handle_packet(
        ts, r, [&](std::int64_t pid, std::int64_t) { return served.contains(pid); }, out);
    for (const auto& l : out) lines.push_back(json::parse(l));
  }
  void sweep(std::int64_t now) {
    std::vector<std::string> out;
    flows.sweep_flows(now, out);
    for (const auto& l : out) lines.push_back(json::parse(l));
  }
  // Hands over the lines and leaves the list empty, so the next check sees just what came
  // afterwards.
  std::vector<json> take() { return std::exchange(lines, {}); }
};

TEST(Flows, TcpConnectionFromOpenToFin) {
  Tracker t;
  t.packet(1000, record(frame_null(v4_tcp(pb::kSyn))));
  t.packet(1001, record(frame_null(v4_tcp(pb::kSyn | pb::kAck, {}, false)), 0, 1));
  t.packet(1002, record(frame_null(v4_tcp(pb::kAck | pb::kPsh, Bytes(77, 'G')))));
  t.packet(1003, record(frame_null(v4_tcp(pb::kAck, Bytes(1234, 'x'), false)), 0, 1));
  auto lines = t.take();
  ASSERT_EQ(lines.size(), 1u);
  // dump() writes keys in alphabetical order, so comparing the whole text also catches an extra or
  // missing field.
  EXPECT_EQ(lines[0].dump(),
            R"({"comm":"curl","dir":"out","fam":4,"lip":"192.168.1.20","lport":50000,"pid":100,)"
            R"("proto":"tcp","rip":"203.0.113.7","rport":443,"t":"flow_open","ts":1000})");
  // Packets change the counts without writing a line; the sweep writes them. The next sweep finds
  // the same totals and stays silent.
  t.sweep(1500);
  t.sweep(2000);  // nothing changed: no second line
  t.packet(2001, record(frame_null(v4_tcp(pb::kAck, Bytes(3, 'G')))));
  // The line carries running totals, not differences: 77 and then 3 more bytes give 80.
  t.sweep(2500);
  lines = t.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["t"], "flow_bytes");
  EXPECT_EQ(lines[0]["ts"], 1500);
  EXPECT_EQ(lines[0]["in"], 1234);
  EXPECT_EQ(lines[0]["out"], 77);
  EXPECT_EQ(lines[1]["out"], 80);
  t.packet(3000, record(frame_null(v4_tcp(pb::kFin | pb::kAck))));
  EXPECT_TRUE(t.take().empty());  // one side only: still open
  t.packet(3001, record(frame_null(v4_tcp(pb::kFin | pb::kAck, {}, false)), 0, 1));
  lines = t.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(),
            R"({"fam":4,"in":1234,"lip":"192.168.1.20","lport":50000,"out":80,"pid":100,)"
            R"("proto":"tcp","rip":"203.0.113.7","rport":443,"t":"flow_close","ts":3001,)"
            R"("why":"fin"})");
  // A closed flow counts nothing more and opens nothing, until a new SYN on its ports.
  t.packet(3002, record(frame_null(v4_tcp(pb::kAck, Bytes(9, 'x')))));
  t.sweep(3003);
  EXPECT_TRUE(t.take().empty());
  EXPECT_EQ(t.flows.flow_count(), 1u);
  // The flow closed at 3001, so 8001 is exactly 5000 ms later and it is still remembered; until
  // then, late packets of the old connection can't open a new flow.
  t.sweep(8001);
  EXPECT_EQ(t.flows.flow_count(), 1u);
  // A SYN starts a new connection on the same ports even though the closed entry hasn't been swept
  // out yet.
  t.packet(8002, record(frame_null(v4_tcp(pb::kSyn))));
  lines = t.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["t"], "flow_open");
  t.packet(8003, record(frame_null(v4_tcp(pb::kRst))));
  EXPECT_EQ(t.take()[0]["why"], "rst");
  // The RST closed the flow at 8003 without waiting for the other side, and 13004 is 5001 ms
  // later.
  t.sweep(13004);
  EXPECT_EQ(t.flows.flow_count(), 0u);  // closed more than 5 s ago: forgotten
}

// A TCP socket's end as the kernel counted it, against the flow the capture counted: the larger
// count wins in each direction, an open flow closes, a closed one is written again only when the
// kernel saw more, and an owner the kernel didn't know is found by the socket's ends.
TEST(Flows, KernelCountsAtASocketsEnd) {
  struct Case {
    const char* name;
    bool fin_seen;  // the capture saw both FINs before the kernel's report
    std::int32_t pid;
    std::uint64_t sent, received;
    int lines;  // flow_close lines the report writes
    std::uint64_t out, in;
  };
  // Before the report the capture has counted 80 bytes out and 1234 in. In "closed, kernel saw
  // more" the larger values are 80 and 413696; the second is more than was written at the close,
  // so one more line follows. With 70 and 1000 both captured counts are larger and nothing is
  // written.
  const Case cases[] = {
      {"open, capture lost data", false, kPid, 80, 5000, 1, 80, 5000},
      {"open, counts agree", false, kPid, 80, 1234, 1, 80, 1234},
      {"closed, kernel saw more", true, kPid, 80, 413696, 1, 80, 413696},
      {"closed, counts agree", true, kPid, 80, 1234, 0, 80, 1234},
      {"closed, capture counted a retransmission", true, kPid, 70, 1000, 0, 80, 1234},
      {"owner unknown", false, 0, 90, 1234, 1, 90, 1234},
      {"another process's report", false, kPid + 1, 90, 1234, 1, 90, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    t.packet(1000, record(frame_null(v4_tcp(pb::kSyn))));
    t.packet(1002, record(frame_null(v4_tcp(pb::kAck | pb::kPsh, Bytes(80, 'G')))));
    t.packet(1003, record(frame_null(v4_tcp(pb::kAck, Bytes(1234, 'x'), false)), 0, 1));
    if (c.fin_seen) {
      t.packet(1004, record(frame_null(v4_tcp(pb::kFin | pb::kAck))));
      t.packet(1005, record(frame_null(v4_tcp(pb::kFin | pb::kAck, {}, false)), 0, 1));
    }
    // Drops the lines written so far, among them the close made by the FINs.
    t.take();
    SocketEnded ended;
    ended.ts = 1010;
    ended.pid = c.pid;
    ended.proto = kProtoTcp;
    // Four bytes are given and the remaining twelve are zero, which must equal how the decoder
    // fills an IPv4 address, as the flow is found by comparing ends.
    ended.local = IpAddress{false, {192, 168, 1, 20}};
    ended.remote = IpAddress{false, {203, 0, 113, 7}};
    ended.local_port = 50000;
    ended.remote_port = 443;
    ended.sent = c.sent;
    ended.received = c.received;
    std::vector<std::string> out;
    t.flows.handle_socket_ended(ended, out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.lines));
    if (c.lines == 0) continue;
    const json line = json::parse(out[0]);
    EXPECT_EQ(line["t"], "flow_close");
    // The flow's owner is written even when the report names pid 0 or another process, since the
    // match was made on addresses and ports.
    EXPECT_EQ(line["pid"], kPid);
    EXPECT_EQ(line["why"], "fin");
    // A flow that was already closed keeps the time of its second FIN; one that was still open
    // closes at the time of the report.
    EXPECT_EQ(line["ts"], c.fin_seen ? 1005 : 1010);
    EXPECT_EQ(line["out"], c.out);
    EXPECT_EQ(line["in"], c.in);
    // Once closed, a second report of the same counts writes nothing.
    out.clear();
    // The totals were raised to the kernel's by the first report, so the same counts are no longer
    // larger.
    t.flows.handle_socket_ended(ended, out);
    EXPECT_TRUE(out.empty());
  }
  // Ends no flow has: nothing.
  Tracker t;
  SocketEnded stray;
  stray.proto = kProtoTcp;
  stray.pid = kPid;
  stray.local_port = 1;
  std::vector<std::string> out;
  t.flows.handle_socket_ended(stray, out);
  EXPECT_TRUE(out.empty());
}

TEST(Flows, DirectionMidStreamAndIdleLimits) {
  // A SYN sent or a SYN-ACK received shows that this side started the connection, and the reverse
  // cases that the peer did. Without a SYN the first packet's own direction is used and the flow
  // is marked mid. Silence limits are 600000 ms for TCP, 60000 for UDP and 5000 for UDP to port
  // 53.
  struct Case {
    const char* name;
    Bytes record;
    const char* dir;
    bool mid;
    std::int64_t idle;  // the longest silence that keeps it open
  } cases[] = {
      {"SYN sent", record(frame_null(v4_tcp(pb::kSyn))), "out", false, 600000},
      {"SYN received", record(frame_null(v4_tcp(pb::kSyn, {}, false)), 0, 1), "in", false, 600000},
      {"SYN-ACK received", record(frame_null(v4_tcp(pb::kSyn | pb::kAck, {}, false)), 0, 1), "out",
       false, 600000},
      {"SYN-ACK sent", record(frame_null(v4_tcp(pb::kSyn | pb::kAck))), "in", false, 600000},
      {"ACK received mid-stream", record(frame_null(v4_tcp(pb::kAck, {}, false)), 0, 1), "in", true,
       600000},
      {"UDP to 53", record(frame_null(v4_udp({}, true, 5353, 53))), "out", false, 5000},
      {"UDP received", record(frame_null(v4_udp({}, false, 5353, 123)), 0, 1), "in", false, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    t.packet(0, c.record);
    auto lines = t.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["dir"], c.dir);
    // The key is left out when the start was seen, so its presence is what counts.
    EXPECT_EQ(lines[0].contains("mid"), c.mid);
    // The limit itself still keeps the flow open. The packets carry no payload, so a sweep has no
    // byte line to write and an empty result means still open.
    t.sweep(c.idle);
    EXPECT_TRUE(t.take().empty());
    t.sweep(c.idle + 1);
    lines = t.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["why"], "idle");
    EXPECT_EQ(lines[0]["ts"], c.idle + 1);
  }
}

TEST(Flows, AttributionByPidThenEffectivePid) {
  Tracker t;
  const Bytes ip = v4_tcp(pb::kSyn);
  auto with = [&](std::int32_t pid, std::int32_t epid) {
    return pb::pktap_record({.pid = pid, .comm = "other", .epid = epid, .ecomm = "curl\x01"},
                            frame_null(ip));
  };
  // Neither pid is served, so the packet is dropped. It leaves nothing behind that keeps the next
  // one, on the same ports, from opening a flow.
  t.packet(0, with(7, 8));
  EXPECT_TRUE(t.take().empty());
  // The process field isn't served but the effective one is, so both the pid and the name come
  // from the effective pair.
  t.packet(0, with(7, kPid));
  auto lines = t.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["pid"], kPid);
  EXPECT_EQ(lines[0]["comm"], "curl");
  // When the process field is served it comes first and brings its own name. The new local port
  // makes this a separate flow.
  t.packet(0, pb::pktap_record({.pid = kPid, .comm = "other", .epid = 7, .ecomm = "curl"},
                               frame_null(v4_tcp(pb::kSyn, {}, true, 50001))));
  lines = t.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["comm"], "other");
}

TEST(Flows, EvictionAtTheLimit) {
  Tracker t;
  // 65536 flows on distinct local ports and pids; the first 100 closed by RST.
  for (std::uint32_t i = 0; i < kFlowLimit; ++i) {
    // Ports 1 to 60000 go to pid 1000; the remaining 5536 flows use ports 1 to 5536 again under
    // pid 1001. Both sets count, so the pid is part of a flow's key.
    t.served.insert(static_cast<std::int64_t>(1000 + i / 60000));
    const auto port = static_cast<std::uint16_t>(1 + i % 60000);
    t.packet(static_cast<std::int64_t>(i),
             record(frame_null(v4_tcp(i < 100 ? pb::kRst : pb::kSyn, {}, true, port)), 0, 2,
                    static_cast<std::int32_t>(1000 + i / 60000)));
  }
  t.take();
  ASSERT_EQ(t.flows.flow_count(), kFlowLimit);
  // Remote port 444 makes this a new flow, which doesn't fit until older ones are evicted.
  t.packet(999999, record(frame_null(v4_tcp(pb::kSyn, {}, true, 1, 444))));
  const auto lines = t.take();
  // The 100 flows closed by RST go without a second close line, and the added 1 is the new flow's
  // opening line.
  ASSERT_EQ(lines.size(), kFlowEviction - 100 + 1);
  EXPECT_EQ(lines.front()["why"], "evicted");
  EXPECT_EQ(lines.front()["ts"], 999999);
  // Port 101 belongs to i = 100, the first flow that wasn't reset.
  EXPECT_EQ(lines.front()["lport"], 101);  // the oldest open one
  EXPECT_EQ(lines.back()["t"], "flow_open");
  // 65536 less the evicted 8192 leaves 57344, and the new flow makes 57345.
  EXPECT_EQ(t.flows.flow_count(), 57345u);
}

// A response to `name` (question as given) with the given answer records appended whole.
Bytes dns_response(std::uint16_t id, std::string_view name, const Bytes& answers,
                   std::uint16_t count, std::uint16_t flags = 0x8180, std::uint16_t questions = 1) {
  // A query already has the header and question, so turning it into a response means rewriting
  // bytes 2 to 7: flags, question count and answer count. The counts are written as given and
  // needn't agree with the records present, which lets a case claim two questions while holding
  // one.
  Bytes q = pb::dns_query(id, name);
  q[2] = static_cast<std::uint8_t>(flags >> 8);
  q[3] = static_cast<std::uint8_t>(flags);
  q[4] = 0, q[5] = static_cast<std::uint8_t>(questions);
  q[6] = static_cast<std::uint8_t>(count >> 8), q[7] = static_cast<std::uint8_t>(count);
  return cat(q, answers);
}
Bytes a_record(pb::Ipv4 address) {
  // 0xC0 0x0C points to offset 12, where the question's name starts. Then come type 1, class 1, a
  // lifetime of 60 seconds and a data length of 4.
  return cat({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4}, Bytes(address.begin(), address.end()));
}
Bytes aaaa_record() {
  Bytes r = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
  Bytes a(16, 0);
  a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = 9;
  return cat(r, a);
}
Bytes cname_record() {
  // Type 5 with two bytes of data, again a pointer to the question's name. It carries no address,
  // so it must be skipped by its length.
  return {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C};
}

TEST(Dns, ResponsesParsedOrIgnored) {
  Bytes seventy;
  for (int i = 0; i < 70; ++i)
    seventy = cat(seventy, a_record({10, 0, 0, static_cast<std::uint8_t>(i)}));
  Bytes cut_short = dns_response(1, "example.test", a_record(kServer), 1);
  // The last record still claims four address bytes but has three, so the whole response is
  // refused.
  cut_short.pop_back();
  // Flags 0x8183 carry error code 3 in their low four bits, and 0x0100 lacks the top bit that
  // marks a response; both are ignored in spite of a good address record. Seventy answers yield 64
  // addresses, the most taken from one message.
  struct Case {
    const char* name;
    Bytes message;
    std::size_t addresses;  // 0: ignored
    const char* question = "example.test";
  } cases[] = {
      {"one A", dns_response(1, "example.test", a_record(kServer), 1), 1},
      {"CNAME and two A",
       dns_response(1, "example.test",
                    cat(cat(cname_record(), a_record(kServer)), a_record(kLocal)), 3),
       2},
      {"AAAA", dns_response(1, "example.test", aaaa_record(), 1), 1},
      {"upper case", dns_response(1, "WWW.Example.TEST", a_record(kServer), 1), 1,
       "www.example.test"},
      {"seventy answers", dns_response(1, "example.test", seventy, 70), 64},
      {"only a CNAME", dns_response(1, "example.test", cname_record(), 1), 0},
      {"two questions", dns_response(1, "example.test", a_record(kServer), 1, 0x8180, 2), 0},
      {"NXDOMAIN", dns_response(1, "example.test", a_record(kServer), 1, 0x8183), 0},
      {"a query", dns_response(1, "example.test", a_record(kServer), 1, 0x0100), 0},
      {"answer cut short", cut_short, 0},
      {"name not a host name", dns_response(1, "exa mple.test", a_record(kServer), 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_dns_response(c.message);
    if (c.addresses == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.question);
    EXPECT_EQ(r->addresses.size(), c.addresses);
  }
}

TEST(Dns, NamePointersAreBounded) {
  // A name at 12 ("a"), then a chain of pointers each to the one before it.
  auto chain = [](int pointers) {
    Bytes m(12, 0);
    m = cat(m, {1, 'a', 0});
    std::size_t target = 12;
    for (int i = 0; i < pointers; ++i) {
      const std::size_t here = m.size();
      m = cat(m,
              {static_cast<std::uint8_t>(0xC0 | (target >> 8)), static_cast<std::uint8_t>(target)});
      target = here;
    }
    return std::pair{m, target};
  };
  auto [sixteen, start16] = chain(16);
  auto name = read_dns_name(sixteen, start16);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, "a");
  // The end is just past the pointer where reading began, not where the letters were found, so a
  // caller can go on to the next field.
  EXPECT_EQ(name->second, start16 + 2);
  // Sixteen jumps are followed and a seventeenth is refused.
  auto [seventeen, start17] = chain(17);
  EXPECT_FALSE(read_dns_name(seventeen, start17));
  // The pointer at 12 points to itself; without a bound on jumps reading would not end.
  const Bytes loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 12};
  EXPECT_FALSE(read_dns_name(loop, 12));
  EXPECT_FALSE(read_dns_name(Bytes{3, 'a', 'b'}, 0));       // runs off the end
  EXPECT_FALSE(read_dns_name(Bytes{64, 'a', 0}, 0));        // reserved label type
  EXPECT_FALSE(read_dns_name(Bytes{2, 0xC3, 0x28, 0}, 0));  // not UTF-8
  EXPECT_FALSE(read_dns_name(Bytes{0xC0}, 0));              // pointer cut short
}

TEST(Dns, AnswersPairWithQueriesToNameFlows) {
  Tracker t;
  auto query = [&](std::int64_t ts, std::uint16_t id) {
    t.packet(ts, record(frame_null(v4_udp(pb::dns_query(id, "example.test"), true, 53001, 53))));
  };
  // The answer spells the name with a capital, while the lines and the cache are expected in lower
  // case. A pid other than the default makes it another process's packet.
  auto answer = [&](std::int64_t ts, std::uint16_t id, pb::Ipv4 address, std::int32_t pid = kPid) {
    t.packet(ts, record(frame_null(v4_udp(pb::dns_answer_a(id, "Example.test", address, 60), false,
                                          53001, 53)),
                        0, 1, pid));
  };
  // Takes the last line, the flow_open. Callers pass a new local port each time, as a packet on a
  // known flow would write no such line.
  auto open_to = [&](std::int64_t ts, pb::Ipv4 address, std::uint16_t port) {
    t.packet(ts, record(frame_null(v4_tcp(pb::kSyn, {}, true, port, 443, address))));
    return t.take().back();
  };
  query(0, 0x1234);
  // Exactly 5000 ms after the query is still in time to be paired with it.
  answer(5000, 0x1234, kServer);
  auto lines = t.take();
  ASSERT_EQ(lines.size(), 2u);  // the query's flow, then the answer's dns line (same flow)
  EXPECT_EQ(lines[1].dump(),
            R"({"addrs":["203.0.113.7"],"name":"example.test","pid":100,"t":"dns","ts":5000})");
  // A cached name serves for 3600000 ms from the answer: one millisecond less finds it, the full
  // time doesn't.
  const json named = open_to(5000 + 3599999, kServer, 1);
  EXPECT_EQ(named["host"], "example.test");
  EXPECT_EQ(named["host_src"], "dns");
  EXPECT_FALSE(open_to(5000 + 3600000, kServer, 2).contains("host"));

  // Late, unasked or other people's answers: a line when attributed, never a cached name.
  const pb::Ipv4 late = {198, 51, 100, 1}, unasked = {198, 51, 100, 2}, others = {198, 51, 100, 3};
  query(10000, 7);
  // 6001 ms after its query the answer is too late to be believed for naming. No sweep runs in
  // this test, so the DNS flow opened at 0 is still there and the answer's dns line is the single
  // one.
  answer(16001, 7, late);
  ASSERT_EQ(t.take().size(), 1u);
  answer(20000, 8, unasked);
  ASSERT_EQ(t.take().size(), 1u);
  query(30000, 9);
  // The query came from the served process but the answer is attributed to pid 4242, which isn't
  // served, so it writes no line and caches nothing.
  answer(30001, 9, others, 4242);
  EXPECT_TRUE(t.take().empty());
  EXPECT_FALSE(open_to(30002, late, 3).contains("host"));
  EXPECT_FALSE(open_to(30002, unasked, 4).contains("host"));
  EXPECT_FALSE(open_to(30002, others, 5).contains("host"));

  // Another served program's answer for an address names only that program's own flows: one
  // program (dig) looking a name up never names a connection another (python) makes.
  constexpr std::int32_t kOther = kPid + 1;
  t.served.insert(kOther);
  const pb::Ipv4 shared = {198, 51, 100, 4};
  query(40000, 10);
  answer(40001, 10, shared, kOther);
  // back() is used because the first packet of this process on these ports also opens a flow of
  // its own before the dns line.
  ASSERT_EQ(t.take().back()["pid"], kOther);
  EXPECT_FALSE(open_to(40002, shared, 6).contains("host"));
  // The same address, now from the process that got the answer, is named.
  t.packet(40003, record(frame_null(v4_tcp(pb::kSyn, {}, true, 7, 443, shared)), 0, 2, kOther));
  EXPECT_EQ(t.take().back()["host"], "example.test");
}

TEST(Dns, CacheAndQueryBounds) {
  FlowTracker f;
  std::vector<IpAddress> many;
  for (int i = 0; i < 70; ++i) many.push_back({false, {10, 0, 0, static_cast<std::uint8_t>(i)}});
  f.dns_cache_insert(kPid, "a.test", many, 0);
  // 70 addresses came in one call and 32 were kept, so one answer can't fill the cache.
  EXPECT_EQ(f.dns_cache_size(), 32u);
  // Filling to the limit evicts the 6250 oldest at once.
  for (std::uint32_t i = 0; f.dns_cache_size() < kDnsCacheLimit; ++i) {
    // Each call adds a different address, made from the bits of i, and a later time, so the 32
    // entries from time 0 stay the oldest.
    f.dns_cache_insert(kPid, "b.test",
                       {{false,
                         {11, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i)}}},
                       1 + i);
  }
  f.dns_cache_insert(kPid, "c.test", {{false, {12, 0, 0, 1}}}, 1'000'000);
  EXPECT_EQ(f.dns_cache_size(), kDnsCacheLimit - 6250 + 1);
  // 1000000 ms is well within a name's lifetime, so it is missing because of the eviction and not
  // its age.
  EXPECT_FALSE(f.cached_host(kPid, {false, {10, 0, 0, 0}}, 1'000'000));  // among the oldest
  EXPECT_EQ(f.cached_host(kPid, {false, {12, 0, 0, 1}}, 1'000'000), "c.test");
  EXPECT_FALSE(f.cached_host(kPid + 1, {false, {12, 0, 0, 1}}, 1'000'000));

  // Fills the table of pending queries at time 0.
  for (std::uint16_t id = 0; id < kDnsQueryLimit; ++id) f.record_dns_query(1, id, 0);
  // At 5000 none has expired and the table is full, so the newcomer is turned away instead of
  // pushing out a query whose answer may still come. At 5001 the old ones have expired and make
  // room.
  f.record_dns_query(2, 0, 5000);  // all still fresh: not recorded
  EXPECT_EQ(f.dns_query_count(), kDnsQueryLimit);
  f.record_dns_query(2, 0, 5001);  // the old ones go first
  EXPECT_EQ(f.dns_query_count(), 1u);
  // 5001 ms after the remaining query was recorded, one more than its limit.
  f.prune_dns(10002);
  EXPECT_EQ(f.dns_query_count(), 0u);
}

TEST(Sni, ClientHelloOutcomes) {
  const Bytes hello = pb::tls_client_hello("Secure.Example.test");
  const auto r = tls_client_hello_sni(hello);
  EXPECT_EQ(r.outcome, SniResult::Outcome::kName);
  EXPECT_EQ(r.name, "secure.example.test");
  // Every shorter prefix needs more bytes.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    // A prefix cut at whatever point must ask for more and not be refused, since the tracker gives
    // up on a flow for good after a refusal.
    EXPECT_EQ(tls_client_hello_sni(ByteSpan(hello).first(n)).outcome, SniResult::Outcome::kNeedMore)
        << n;
  }
  // These are refused on the few bytes given, without waiting for the rest. A record length of 3
  // can't hold the 4-byte handshake header, and a host of 254 characters exceeds the 253 a DNS
  // name may have.
  struct Case {
    const char* name;
    Bytes bytes;
  } nots[] = {
      {"plain HTTP", Bytes{'G', 'E', 'T', ' ', '/'}},
      {"not TLS 3.x", Bytes{22, 2, 0, 0, 40}},
      {"record too short", Bytes{22, 3, 1, 0, 3}},
      {"not a ClientHello", Bytes{22, 3, 1, 0, 40, 2}},
      {"host with a space", pb::tls_client_hello("a b.test")},
      {"host too long", pb::tls_client_hello(std::string(254, 'a'))},
  };
  for (const auto& c : nots) {
    EXPECT_EQ(tls_client_hello_sni(c.bytes).outcome, SniResult::Outcome::kNot) << c.name;
  }
  // A complete ClientHello without server_name: its extension renamed to a padding one.
  Bytes unnamed = hello;
  // The server name extension comes last: 9 bytes of type, lengths and name type, then the 19
  // letters and dots of the host. Counting back 28 bytes finds its type, 0, and the next lines
  // check that before changing it to 21.
  const std::size_t ext = unnamed.size() - (19 + 9);
  ASSERT_EQ(unnamed[ext], 0);
  unnamed[ext + 1] = 21;
  EXPECT_EQ(tls_client_hello_sni(unnamed).outcome, SniResult::Outcome::kNot);
}

TEST(Sni, FoundAcrossSegmentsOnceOrGivenUp) {
  const Bytes hello = pb::tls_client_hello("secure.example.test");
  const Bytes first(hello.begin(), hello.begin() + 40), rest(hello.begin() + 40, hello.end());
  Tracker t;
  t.packet(0, record(frame_null(v4_tcp(pb::kSyn))));
  // The first 40 bytes don't hold the whole ClientHello, so they must be kept until the next
  // segment completes it. The single line so far is the flow_open.
  t.packet(1, record(frame_null(v4_tcp(pb::kAck, first))));
  EXPECT_EQ(t.take().size(), 1u);
  t.packet(2, record(frame_null(v4_tcp(pb::kAck, rest))));
  auto lines = t.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(),
            R"({"fam":4,"lip":"192.168.1.20","lport":50000,"name":"secure.example.test","pid":100,)"
            R"("proto":"tcp","rip":"203.0.113.7","rport":443,"t":"sni","ts":2})");
  t.packet(3, record(frame_null(v4_tcp(pb::kAck, hello))));
  EXPECT_TRUE(t.take().empty());  // one name a flow

  // Plain HTTP first: given up at once.
  t.packet(0, record(frame_null(v4_tcp(pb::kAck, Bytes{'G', 'E', 'T'}, true, 50001))));
  // A complete ClientHello on the flow that began with GET must no longer be looked at.
  t.packet(1, record(frame_null(v4_tcp(pb::kAck, hello, true, 50001))));
  EXPECT_EQ(t.take().size(), 1u);  // the flow_open only

  // Eight packets without a whole ClientHello: given up for good.
  t.packet(0, record(frame_null(v4_tcp(pb::kAck, {}, true, 50002))));
  // One byte at a time uses up the eight packets with a beginning that is still valid. The packet
  // after them would complete the message, so a missing name can only come from the limit.
  for (std::size_t i = 0; i < 8; ++i) {
    t.packet(1, record(frame_null(v4_tcp(pb::kAck, Bytes{hello[i]}, true, 50002))));
  }
  t.packet(
      2, record(frame_null(v4_tcp(pb::kAck, Bytes(hello.begin() + 8, hello.end()), true, 50002))));
  EXPECT_EQ(t.take().size(), 1u);

  // Nothing is looked for on DNS over TCP.
  t.packet(0, record(frame_null(v4_tcp(pb::kAck, hello, true, 50003, 53))));
  // The single line is the flow_open, though the first packet held a complete ClientHello: remote
  // port 53 rules the search out.
  EXPECT_EQ(t.take().size(), 1u);
}

}  // namespace
}  // namespace ot::audit_helper
