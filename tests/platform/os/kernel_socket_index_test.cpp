// The index of socket owners the kernel's events named: which events make an entry, how packets
// find it (exact ends, an unconnected UDP socket by its port, IPv4 through a dual-stack socket),
// and how long a closed or quiet socket keeps its owner.
#include "platform/kernel_socket_index.hpp"

#include <gtest/gtest.h>

namespace {

using ot::platform::KernelSocketEvent;
using ot::platform::KernelSocketIndex;
using ot::platform::KnownSocketOwner;
using ot::platform::SocketEnd;
using Kind = KernelSocketEvent::Kind;
using namespace std::chrono_literals;

SocketEnd v4(std::uint8_t proto, std::uint16_t local_port, std::uint16_t remote_port,
             std::uint8_t remote_last = 2) {
  SocketEnd end;
  end.proto = proto;
  end.local = {10, 0, 0, 1};
  end.remote = {10, 0, 0, remote_last};
  end.local_port = local_port;
  end.remote_port = remote_port;
  return end;
}

KernelSocketEvent event(Kind kind, std::int32_t pid, SocketEnd end) {
  KernelSocketEvent e;
  e.kind = kind;
  e.pid = pid;
  e.uid = 1000;
  e.comm = "getent";
  e.end = end;
  return e;
}

// The same ends as a dual-stack (IPv6) socket reports them: IPv4-mapped.
SocketEnd mapped(SocketEnd end) {
  SocketEnd out = end;
  out.v6 = true;
  out.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  out.remote = out.local;
  std::copy_n(end.local.begin(), 4, out.local.begin() + 12);
  std::copy_n(end.remote.begin(), 4, out.remote.begin() + 12);
  return out;
}

TEST(KernelSocketIndex, WhichPacketsFindWhichSocket) {
  const auto t0 = KernelSocketIndex::Clock::now();
  KernelSocketIndex index;
  index.apply(event(Kind::kConnect, 10, v4(17, 40000, 53)), t0);  // a connected UDP query
  SocketEnd unconnected = v4(17, 40001, 0);
  unconnected.remote = {};
  index.apply(event(Kind::kSend, 11, unconnected), t0);                   // sendto, no peer
  index.apply(event(Kind::kConnect, 12, mapped(v4(6, 40002, 443))), t0);  // dual-stack TCP
  index.apply(event(Kind::kConnect, 0, v4(6, 40003, 443)), t0);           // no owner: no entry
  index.apply(event(Kind::kConnect, 13, v4(6, 0, 443)), t0);              // no port yet: no entry

  struct Case {
    const char* name;
    SocketEnd packet;
    std::int32_t pid;  // 0: not found
  };
  const Case cases[] = {
      {"connected UDP, its peer", v4(17, 40000, 53), 10},
      {"connected UDP, another peer", v4(17, 40000, 53, 9), 0},
      {"unconnected UDP, any peer", v4(17, 40001, 53, 9), 11},
      {"IPv4 packet of a dual-stack socket", v4(6, 40002, 443), 12},
      {"TCP port of an unconnected UDP socket", v4(6, 40001, 53), 0},
      {"owner never known", v4(6, 40003, 443), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = index.find(c.packet, t0);
    EXPECT_EQ(found ? found->pid : 0, c.pid);
    if (found) {
      EXPECT_EQ(found->uid, 1000u);
    }
  }
}

TEST(KernelSocketIndex, ClosedQuietAndLearntSockets) {
  const auto t0 = KernelSocketIndex::Clock::now();
  KernelSocketIndex index;
  const SocketEnd tcp = v4(6, 40000, 443), udp = v4(17, 40001, 53), kept = v4(6, 40002, 443);
  index.apply(event(Kind::kConnect, 10, tcp), t0);
  index.apply(event(Kind::kSend, 11, udp), t0);
  index.apply(event(Kind::kAccept, 12, kept), t0);
  // The kernel's report of a connection replaces what was learnt elsewhere; what was learnt
  // never replaces the kernel's.
  index.learn(kept, KnownSocketOwner{99, 0, "other"}, t0);
  index.learn(v4(17, 40005, 53), KnownSocketOwner{98, 0, "udp"}, t0);
  index.learn(v4(6, 40006, 443), KnownSocketOwner{97, 0, "old"}, t0);
  index.apply(event(Kind::kConnect, 14, v4(6, 40006, 443)), t0);
  EXPECT_EQ(index.find(kept, t0)->pid, 12);
  EXPECT_FALSE(index.find(v4(17, 40005, 53), t0)) << "a UDP port is reused too soon to learn";
  EXPECT_EQ(index.find(v4(6, 40006, 443), t0)->pid, 14);

  index.apply(event(Kind::kClose, 0, tcp), t0 + 1s);
  index.expire(t0 + 2500ms);
  EXPECT_EQ(index.find(tcp, t0 + 2500ms)->pid, 10) << "the last packets after the close";
  index.expire(t0 + 3600ms);
  EXPECT_FALSE(index.find(tcp, t0 + 3600ms));
  // A quiet UDP socket is forgotten after a minute; a used one is not.
  index.find(udp, t0 + 50s);
  index.expire(t0 + 61s);
  EXPECT_TRUE(index.find(udp, t0 + 61s));
  index.expire(t0 + 122s);
  EXPECT_FALSE(index.find(udp, t0 + 122s));
  EXPECT_TRUE(index.find(kept, t0 + 122s)) << "an open TCP connection stays";
}

}  // namespace
