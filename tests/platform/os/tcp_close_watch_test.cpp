// TCP close reports: real loopback connections over IPv4, IPv6 and a dual-stack socket give a
// report for each end with the bytes that end moved, and reports of unexpected shape are read
// safely.
#include "platform/tcp_close_watch.hpp"

#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot::platform {
namespace {

using namespace std::chrono_literals;

// Both ports in host byte order. Together they pick one connection's two reports out of whatever
// else the watch returns.
struct Ends {
  std::uint16_t client_port = 0, server_port = 0;
};

// Connects to a loopback listener of the family, sends `up` bytes, answers `down` bytes, and
// closes both ends. listen6 with connect4 makes a dual-stack listener reached over IPv4.
Ends exchange(int listen_family, bool connect_v6, std::size_t up, std::size_t down) {
  // One thread plays both ends here: the kernel completes the connect from the listen queue, so
  // accept can come afterwards.
  const int listener = ::socket(listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage bound{};
  socklen_t length = 0;
  if (listen_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    a->sin6_family = AF_INET6;
    // An IPv4 client reaches this socket through a mapped address, which a listener bound to ::1
    // would not take, so that case binds to the any address.
    a->sin6_addr = connect_v6 ? in6addr_loopback : in6addr_any;
    // Zero lets the IPv6 socket take IPv4 too, whatever the system default is. It has to be set
    // before bind.
    const int only = 0;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname below
  // reads it back.
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::uint16_t port =
      ntohs(listen_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int client = -1;
  if (connect_v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  const int server = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(server, 0);
  sockaddr_storage mine{};
  length = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
  const std::uint16_t client_port =
      ntohs(connect_v6 ? reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
  // Sending and receiving alternate without blocking, because a blocking send larger than the
  // socket buffers would wait for a reader that is this same thread. A call that would block
  // returns -1, changes no count and is tried again.
  auto move = [](int from, int to, std::size_t bytes) {
    const std::string data(bytes, 'x');
    std::vector<char> buffer(65536);
    std::size_t sent = 0, got = 0;
    while (got < bytes) {
      if (sent < bytes) {
        const ssize_t n = ::send(from, data.data() + sent,
                                 std::min<std::size_t>(65536, bytes - sent), MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      const ssize_t n = ::recv(to, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) got += static_cast<std::size_t>(n);
      // Zero means the sender's stream has ended, so the missing bytes can't arrive and the loop
      // would otherwise spin forever.
      if (n == 0) break;
    }
  };
  move(client, server, up);
  move(server, client, down);
  ::close(client);
  ::close(server);
  ::close(listener);
  return {client_port, port};
}

// Reports until both ends of the connection are in, at most 10 s; keyed by local port.
std::map<std::uint16_t, ClosedTcpSocket> reports_for(TcpCloseWatch& watch, const Ends& ends) {
  std::map<std::uint16_t, ClosedTcpSocket> found;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each wait is at most a short step, so the deadline is checked again even when no report comes.
  while (found.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    watch.wait(200ms);
    auto records = watch.read();
    EXPECT_TRUE(records) << records.error();
    // EXPECT_TRUE records a failure but carries on, so this break keeps the loop below from using
    // a result that isn't there.
    if (!records) break;
    for (const auto& r : *records) {
      // The two ends mirror each other: with client port 40000 and server port 5000, the client's
      // report reads 40000 to 5000 and the server's 5000 to 40000. Other connections closing on
      // the machine match neither.
      const bool client = r.local_port == ends.client_port && r.remote_port == ends.server_port;
      const bool server = r.local_port == ends.server_port && r.remote_port == ends.client_port;
      if (client || server) found[r.local_port] = r;
    }
  }
  return found;
}

// The watch is opened once, before any connection exists, and serves all three cases in turn. Each
// case moves known amounts, collects the two reports and checks them from both sides, since what
// one end sends the other receives.
TEST(TcpCloseWatch, ReportsEachEndWithItsFinalCounts) {
  auto watch = TcpCloseWatch::open();
  // Only a run without root may skip; for root a failed open fails the test.
  if (!watch && ::geteuid() != 0) GTEST_SKIP() << watch.error();
  ASSERT_TRUE(watch) << watch.error();
  struct Case {
    const char* name;
    int listen_family;
    bool connect_v6;
    // The IP version expected in both reports. In the dual-stack case the accepted socket is an
    // IPv6 one, yet its report must say 4 and give plain 127.0.0.1.
    int family;
  } cases[] = {{"IPv4", AF_INET, false, 4},
               {"IPv6", AF_INET6, true, 6},
               {"IPv4 to a dual-stack listener", AF_INET6, false, 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The amounts differ so that swapped directions would show. Both exceed one 65536-byte send:
    // 404 * 1024 is 413,696 bytes, at least seven sends.
    constexpr std::size_t kUp = 70'000, kDown = 404 * 1024;
    const auto ends = exchange(k.listen_family, k.connect_v6, kUp, kDown);
    const auto found = reports_for(*watch, ends);
    ASSERT_EQ(found.size(), 2u);
    const auto& client = found.at(ends.client_port);
    const auto& server = found.at(ends.server_port);
    for (const auto* r : {&client, &server}) {
      EXPECT_EQ(r->family, k.family);
      EXPECT_EQ(format_ip_address(r->local), k.family == 4 ? "127.0.0.1" : "::1");
      EXPECT_EQ(format_ip_address(r->remote), k.family == 4 ? "127.0.0.1" : "::1");
      EXPECT_TRUE(r->has_counts);
      EXPECT_NE(r->cookie, 0u);
    }
    // The ends share addresses and ports, mirrored, but are two sockets, so their cookies must
    // differ.
    EXPECT_NE(client.cookie, server.cookie);
    // The kernel counts the SYN and the FIN as one byte each of the stream they open and close.
    auto within_fin = [](std::uint64_t counted, std::size_t moved) {
      // For 70,000 bytes moved, 70,000 to 70,002 pass.
      return counted >= moved && counted <= moved + 2;
    };
    EXPECT_PRED2(within_fin, client.bytes_received, kDown);
    EXPECT_PRED2(within_fin, client.bytes_acked, kUp);
    // Only a lower bound, because the kernel counts retransmitted bytes here as well.
    EXPECT_GE(client.bytes_sent, kUp);
    EXPECT_PRED2(within_fin, server.bytes_received, kUp);
    EXPECT_PRED2(within_fin, server.bytes_acked, kDown);
  }
  EXPECT_EQ(watch->lost(), 0u);
}

// A report as the kernel lays it out: the message, then attributes, each 4-byte aligned.
std::vector<unsigned char> report(int family, std::size_t info_length) {
  inet_diag_msg m{};
  m.idiag_family = static_cast<std::uint8_t>(family);
  // Ports go in network byte order, and the parser must hand them back as 5000 and 443.
  m.id.idiag_sport = htons(5000);
  m.id.idiag_dport = htons(443);
  // The cookie is two 32-bit words, low word first: 7 and 1 make (1 << 32) | 7, or 4294967303.
  m.id.idiag_cookie[0] = 7;
  m.id.idiag_cookie[1] = 1;
  std::vector<unsigned char> out(NLMSG_ALIGN(sizeof m));
  std::memcpy(out.data(), &m, sizeof m);
  // A padding attribute first, as the kernel puts before 64-bit data.
  rtattr pad{RTA_LENGTH(0), INET_DIAG_PAD};
  out.insert(out.end(), reinterpret_cast<unsigned char*>(&pad),
             reinterpret_cast<unsigned char*>(&pad) + sizeof pad);
  tcp_info info{};
  info.tcpi_bytes_acked = 11;
  info.tcpi_bytes_received = 22;
  info.tcpi_bytes_sent = 33;
  // The attribute's length includes its own 4-byte header. info_length must not exceed
  // sizeof(tcp_info), as that many bytes are copied from the local struct.
  rtattr head{static_cast<unsigned short>(RTA_LENGTH(info_length)), INET_DIAG_INFO};
  out.insert(out.end(), reinterpret_cast<unsigned char*>(&head),
             reinterpret_cast<unsigned char*>(&head) + sizeof head);
  out.insert(out.end(), reinterpret_cast<unsigned char*>(&info),
             reinterpret_cast<unsigned char*>(&info) + info_length);
  out.resize(NLMSG_ALIGN(out.size()));
  return out;
}

TEST(TcpCloseWatch, ReadsReportsOfEveryShape) {
  const std::size_t full = sizeof(tcp_info);
  // Cutting the struct just before this field also drops the received and sent counts, which lie
  // after it.
  const std::size_t without_counts = offsetof(tcp_info, tcpi_bytes_acked);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool parsed;
    bool has_counts;
  } cases[] = {
      {"full", report(AF_INET, full), true, true},
      {"a kernel without the counts", report(AF_INET6, without_counts), true, false},
      {"not an internet family", report(AF_UNIX, full), false, false},
      {"cut inside the message", std::vector<unsigned char>(sizeof(inet_diag_msg) - 1), false,
       false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new record for each case, so counts from an earlier one can't carry over into the zeros
    // expected below.
    ClosedTcpSocket r;
    ASSERT_EQ(parse_closed_tcp_socket(k.bytes.data(), k.bytes.size(), r), k.parsed);
    if (!k.parsed) continue;
    EXPECT_EQ(r.has_counts, k.has_counts);
    EXPECT_EQ(r.local_port, 5000);
    EXPECT_EQ(r.remote_port, 443);
    EXPECT_EQ(r.cookie, (1ull << 32) | 7);
    EXPECT_EQ(r.bytes_received, k.has_counts ? 22u : 0u);
    EXPECT_EQ(r.bytes_acked, k.has_counts ? 11u : 0u);
    EXPECT_EQ(r.bytes_sent, k.has_counts ? 33u : 0u);
  }
  // An attribute that claims more than the report holds ends the reading, not the program.
  auto truncated = report(AF_INET, full);
  // The 40 bytes come off the end of the tcp_info data while its header still claims the full
  // length. The message in front is whole, so parsing succeeds with ports and cookie but no
  // counts.
  truncated.resize(truncated.size() - 40);
  ClosedTcpSocket r;
  EXPECT_TRUE(parse_closed_tcp_socket(truncated.data(), truncated.size(), r));
  EXPECT_FALSE(r.has_counts);
}

}  // namespace
}  // namespace ot::platform
