// Real probes and the real probe query inside network namespaces this test makes: a refused
// connection on loopback, an unreachable route, a link where nothing answers, and the whole
// status check on a bridge with a refusing peer, a silent one, a blocked address and entries
// that must not be probed. Documentation addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "permissions/permission_checks.hpp"
#include "permissions/permissions_commands.hpp"
#include "platform/net_facts.hpp"
#include "settings/settings.hpp"
#include "support/net_namespace.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"

namespace {

using nlohmann::json;
using ot::permissions::ProbeResult;
using ot::platform::ConnectEnd;
using ot::test::sh;
namespace p = ot::permissions;

ot::platform::Ipv4 ip(const char* text) {
  return ot::platform::parse_ipv4(text).value_or(ot::platform::Ipv4{});
}

TEST(Probe, RefusedOnLoopbackCountsAsAnswered) {
  OT_NEEDS_OWN_NET_NAMESPACE();
  ASSERT_TRUE(sh("ip link set lo up"));
  const auto outcome = ot::platform::try_tcp_connect(ip("127.0.0.1"), 9, std::chrono::seconds(2));
  EXPECT_EQ(outcome.end, ConnectEnd::Refused);
  EXPECT_EQ(p::probe_lan_device(ip("127.0.0.1")), ProbeResult::Answered);
}

TEST(Probe, UnreachableRouteIsBlockedAtOnce) {
  OT_NEEDS_OWN_NET_NAMESPACE();
  ASSERT_TRUE(sh("ip link set lo up && ip route add unreachable 198.51.100.0/24"));
  const auto outcome =
      ot::platform::try_tcp_connect(ip("198.51.100.9"), 9, std::chrono::seconds(2));
  EXPECT_EQ(outcome.end, ConnectEnd::HostUnreachable);
  EXPECT_LT(outcome.elapsed, std::chrono::milliseconds(400));
  EXPECT_EQ(p::probe_lan_device(ip("198.51.100.9")), ProbeResult::Blocked);
}

// The link's other end is up but holds no address, so nothing ever answers.
TEST(Probe, SilentLinkGivesNoAnswerAtTheBound) {
  OT_NEEDS_OWN_NET_NAMESPACE();
  ot::test::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(sh("ip link add ot-q0 type veth peer name ot-q1 netns " + std::to_string(peer.pid()) +
                 " && ip addr add 203.0.113.10/24 dev ot-q0 && ip link set ot-q0 up"));
  ASSERT_TRUE(peer.in("ip link set ot-q1 up"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p::probe_lan_device(ip("203.0.113.20")), ProbeResult::NoAnswer);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// A listener that joined the group reads the query with its multicast time-to-live of 255.
TEST(ProbeQuery, ReadByAGroupMemberWithTtl255) {
  OT_NEEDS_OWN_NET_NAMESPACE();
  ot::test::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(sh("ip link set lo up && ip link add ot-mc type veth peer name ot-mc1 netns " +
                 std::to_string(peer.pid()) +
                 " && ip addr add 192.0.2.10/24 dev ot-mc && ip link set ot-mc up && "
                 "ip route add default dev ot-mc"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ip_mreqn group{};
  ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  ::inet_pton(AF_INET, "192.0.2.10", &group.imr_address);
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);

  p::send_probe_query();

  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 3000), 1) << "no datagram within 3 s";
  std::uint8_t bytes[512];
  char control[256];
  sockaddr_in from{};
  iovec io{bytes, sizeof bytes};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &msg, 0);
  ::close(fd);
  ASSERT_EQ(got, 46);
  const auto expected = p::probe_query();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + got),
            std::vector<std::uint8_t>(expected.begin(), expected.end()));
  EXPECT_NE(ntohs(from.sin_port), 5353);
  int ttl = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    }
  }
  EXPECT_EQ(ttl, 255);
}

// Without a network at all the query is dropped quietly and nothing waits.
TEST(ProbeQuery, NoRouteIsIgnored) {
  OT_NEEDS_OWN_NET_NAMESPACE();
  const auto start = std::chrono::steady_clock::now();
  p::send_probe_query();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// This namespace's own bridge: B (192.0.2.2) refuses port 9, C holds 192.0.2.3's hardware address
// but not the address, so it never answers; 192.0.2.6 sits behind an unreachable route; the
// gateway, a permanent entry and an incomplete one are never probed.
class BridgedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    OT_NEEDS_OWN_NET_NAMESPACE();
    ASSERT_TRUE(b_.ok() && c_.ok());
    const std::string b = std::to_string(b_.pid()), c = std::to_string(c_.pid());
    ASSERT_TRUE(sh(
        "ip link set lo up && ip link add ot-br type bridge && "
        "ip addr add 192.0.2.10/24 dev ot-br && ip link set ot-br up && "
        "ip link add ot-b0 type veth peer name ot-b1 address 02:00:00:00:00:02 netns " +
        b + " && ip link add ot-c0 type veth peer name ot-c1 address 02:00:00:00:00:03 netns " + c +
        " && ip link set ot-b0 master ot-br up && ip link set ot-c0 master ot-br up && "
        "ip route add default via 192.0.2.1 dev ot-br && "
        "ip route add unreachable 192.0.2.6/32"));
    ASSERT_TRUE(b_.in("ip addr add 192.0.2.2/24 dev ot-b1 && ip link set ot-b1 up"));
    ASSERT_TRUE(c_.in("ip link set ot-c1 up"));
    ASSERT_TRUE(
        sh("ip neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev ot-br nud reachable && "
           "ip neigh replace 192.0.2.2 lladdr 02:00:00:00:00:02 dev ot-br nud reachable && "
           "ip neigh replace 192.0.2.3 lladdr 02:00:00:00:00:03 dev ot-br nud reachable && "
           "ip neigh replace 192.0.2.4 lladdr 02:00:00:00:00:04 dev ot-br nud permanent && "
           "ip neigh replace 192.0.2.6 lladdr 02:00:00:00:00:06 dev ot-br nud reachable"));
    // An address nobody holds: asking for it leaves an incomplete entry.
    (void)ot::platform::try_tcp_connect(ip("192.0.2.5"), 9, std::chrono::milliseconds(50));
    settings_ = std::make_shared<ot::settings::Settings>(dir_ / "settings.json");
    app_.state().manage(settings_);
  }

  json status() {
    auto reply = ot::test::within(std::chrono::seconds(10), [this] {
      return ot::test::invoke(
          app_, [this](const auto& call) { return p::permissions_status(call, links_); },
          "permissions_status");
    });
    EXPECT_TRUE(reply);
    if (!reply || !*reply) return json();
    return **reply;
  }

  ot::test::PeerNamespace b_, c_;
  ot::test::TempDir dir_;
  std::shared_ptr<ot::settings::Settings> settings_;
  ot::test::WindowlessApp app_;
  p::PermissionLinks links_;
};

TEST_F(BridgedPeers, TheKernelTablesReadAsFacts) {
  const auto facts = ot::platform::system_net_facts();
  ASSERT_TRUE(facts.route);
  EXPECT_EQ(facts.route->interface, "ot-br");
  EXPECT_EQ(facts.route->gateway, ip("192.0.2.1"));
  EXPECT_EQ(facts.own_address, ip("192.0.2.10"));
  std::vector<std::string> probed;
  for (const auto& a : p::lan_candidates(facts).addresses) {
    probed.push_back(ot::platform::format_ipv4(a));
  }
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.6"}));
  bool incomplete_listed = false;
  for (const auto& n : facts.neighbours) {
    if (n.address == ip("192.0.2.5")) incomplete_listed = !n.complete();
  }
  EXPECT_TRUE(incomplete_listed) << "the incomplete entry should be listed but not probed";
}

// The Local Network row from these peers, as a system with that privacy permission checks it;
// this one's own command probes nothing and shows only its Sandbox row.
TEST_F(BridgedPeers, OneRefusingPeerIsEnoughThenTheBlockedOneShows) {
  const json here = status();
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0]["id"], "sandbox");
  const auto status = [] { return p::permission_checks(p::system_sources(), false, "mac"); };
  json rows = status();
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 2u);  // no collector status: no Full Disk Access row; no firewall here
  EXPECT_EQ(rows[0]["status"], "ok");
  EXPECT_EQ(rows[0]["text"], "Ombrel can reach devices on your network.");

  ASSERT_TRUE(sh("ip neigh del 192.0.2.2 dev ot-br"));
  rows = status();
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows[0]["status"], "missing");
  EXPECT_EQ(rows[0]["text"],
            "A firewall rule or route on this computer is blocking Ombrel from your local "
            "network.");

  ASSERT_TRUE(sh("ip neigh del 192.0.2.6 dev ot-br"));
  const auto start = std::chrono::steady_clock::now();
  rows = status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows[0]["text"], "Couldn't test: no device answered.");
}

}  // namespace
