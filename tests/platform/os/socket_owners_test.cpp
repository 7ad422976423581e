// The socket-owner index on a /proc tree the test writes: connected sockets by their exact
// pair, listeners and unbound peers by port, IPv4 through IPv6 sockets, the refresh limit, and
// the grace a socket keeps after it has left its process.
#include "platform/socket_owners.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"

namespace {

using ot::platform::SocketEnd;
using ot::platform::SocketOwners;
using namespace std::chrono_literals;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::string row(const char* local, const char* remote, int inode) {
  return std::string("   0: ") + local + " " + remote +
         " 01 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

struct FakeProc {
  ot::test::TempDir dir;
  FakeProc() {
    std::filesystem::create_directories(dir / "net");
    for (const char* t : {"tcp", "tcp6", "udp", "udp6"})
      ot::test::write_file(dir / "net" / t, kHeader);
  }
  void table(const char* name, const std::string& rows) {
    ot::test::write_file(dir / "net" / name, kHeader + rows);
  }
  void process(int pid, const char* comm, std::vector<int> inodes) {
    const auto p = dir / std::to_string(pid);
    std::filesystem::create_directories(p / "fd");
    ot::test::write_file(p / "comm", std::string(comm) + "\n");
    int fd = 3;
    for (int inode : inodes) {
      std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                      p / "fd" / std::to_string(fd++));
    }
  }
};

SocketEnd v4(std::uint8_t proto, std::array<std::uint8_t, 4> local, std::uint16_t lport,
             std::array<std::uint8_t, 4> remote, std::uint16_t rport) {
  SocketEnd e;
  e.proto = proto;
  std::copy(local.begin(), local.end(), e.local.begin());
  std::copy(remote.begin(), remote.end(), e.remote.begin());
  e.local_port = lport;
  e.remote_port = rport;
  return e;
}

TEST(SocketOwners, ConnectedListeningAndMappedSockets) {
  FakeProc proc;
  // 127.0.0.1:8080 <-> 127.0.0.1:40000 (pid 10); a listener on any:8080 (pid 11); UDP on
  // 10.0.0.5:5353 unconnected (pid 12); an IPv6 socket on [::ffff:127.0.0.1]:9000 (pid 13).
  proc.table("tcp", row("0100007F:1F90", "0100007F:9C40", 100) +
                        row("00000000:1F90", "00000000:0000", 101));
  proc.table("udp", row("0500000A:14E9", "00000000:0000", 102));
  proc.table("tcp6", row("0000000000000000FFFF00000100007F:2328",
                         "00000000000000000000000000000000:0000", 103));
  proc.process(10, "curl", {100});
  proc.process(11, "server", {101});
  proc.process(12, "mdns", {102});
  proc.process(13, "java", {103});
  proc.process(14, "idle", {});
  SocketOwners owners(proc.dir.path(), 0ms);
  struct Case {
    SocketEnd end;
    std::int32_t pid;
    const char* comm;
  } cases[] = {
      {v4(6, {127, 0, 0, 1}, 8080, {127, 0, 0, 1}, 40000), 10, "curl"},
      {v4(6, {127, 0, 0, 1}, 8080, {127, 0, 0, 1}, 40001), 11, "server"},  // a new peer
      {v4(6, {10, 0, 0, 9}, 8080, {10, 0, 0, 8}, 1), 11, "server"},
      {v4(17, {10, 0, 0, 5}, 5353, {224, 0, 0, 251}, 5353), 12, "mdns"},
      {v4(17, {10, 0, 0, 6}, 5353, {224, 0, 0, 251}, 5353), 0, nullptr},  // another address
      {v4(6, {127, 0, 0, 1}, 9000, {127, 0, 0, 1}, 5), 13, "java"},
      {v4(17, {127, 0, 0, 1}, 8080, {127, 0, 0, 1}, 1), 0, nullptr},  // TCP's port, not UDP's
  };
  for (const auto& c : cases) {
    const auto owner = owners.owner(c.end);
    if (!c.comm) {
      EXPECT_FALSE(owner) << c.end.local_port;
      continue;
    }
    ASSERT_TRUE(owner) << c.end.local_port;
    EXPECT_EQ(owner->pid, c.pid);
    EXPECT_EQ(owner->comm, c.comm);
  }
}

TEST(SocketOwners, RebuiltOnAMissAtMostEachPeriodAndGoneSocketsKeptAWhile) {
  FakeProc proc;
  SocketOwners owners(proc.dir.path(), 300ms);
  const auto end = v4(6, {127, 0, 0, 1}, 8080, {127, 0, 0, 1}, 40000);
  EXPECT_FALSE(owners.owner(end));  // first miss: rebuilt, nothing there
  proc.table("tcp", row("0100007F:1F90", "0100007F:9C40", 100));
  proc.process(10, "curl", {100});
  EXPECT_FALSE(owners.owner(end));  // too soon to rebuild
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(owners.owner(end));
  // The process closes the socket: its owner is still known for about 2 s.
  std::filesystem::remove_all(proc.dir / "10");
  owners.refresh();
  EXPECT_TRUE(owners.owner(end));
  std::this_thread::sleep_for(2100ms);
  owners.refresh();
  EXPECT_FALSE(owners.owner(end));
}

}  // namespace
