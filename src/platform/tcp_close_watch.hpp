// TCP sockets as the kernel destroys them, with their final byte counts: a subscription to the
// socket diagnostics' destroy reports of this network namespace (IPv4 and IPv6). Kernels that
// keep these reports to CAP_NET_ADMIN refuse others (the 6.18 kernel tried lets anyone
// subscribe); open() then answers the refusal and callers keep whatever counts they sampled.
// One thread reads a watch; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/net_address.hpp"

namespace ot::platform {

struct ClosedTcpSocket {
  // 4 or 6, as the socket was made, except that IPv4-mapped IPv6 ends count as 4 and their
  // addresses are given as IPv4 (the way the collector's socket tables name them).
  int family = 4;
  NetAddress local, remote;
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint8_t state = 0;    // the kernel's TCP state code when it was destroyed
  std::uint64_t cookie = 0;  // the kernel's socket cookie
  // The destroy report carries neither on the kernels seen so far; 0 then.
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  // False when the report had no TCP info long enough to hold the counts below.
  // The SYN and the FIN count as one byte each of their stream, as in every tcp_info.
  bool has_counts = false;
  std::uint64_t bytes_sent = 0;      // every byte sent, retransmissions included
  std::uint64_t bytes_acked = 0;     // sent and acknowledged
  std::uint64_t bytes_received = 0;  // received in order
};

class TcpCloseWatch {
 public:
  // The kernel's refusal ("... Operation not permitted (os error 1)") when the subscription
  // can't be made; refused too when OT_AUDIT_NO_CLOSE_REPORTS is set (tests of the fallback).
  static std::expected<TcpCloseWatch, std::string> open();

  TcpCloseWatch(TcpCloseWatch&& other) noexcept;
  TcpCloseWatch& operator=(TcpCloseWatch&& other) noexcept;
  TcpCloseWatch(const TcpCloseWatch&) = delete;
  TcpCloseWatch& operator=(const TcpCloseWatch&) = delete;
  ~TcpCloseWatch();

  // Readable (poll) when reports wait.
  int descriptor() const { return fd_; }

  // Waits at most timeout for reports; true when some wait.
  bool wait(std::chrono::milliseconds timeout) const;

  // Every report waiting now, without blocking; empty when none. An error only when the socket
  // itself failed; reports the kernel dropped because they came faster than they were read are
  // counted in lost() and reading goes on.
  std::expected<std::vector<ClosedTcpSocket>, std::string> read();

  std::uint64_t lost() const { return lost_; }

 private:
  explicit TcpCloseWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t lost_ = 0;
};

// One destroy report (a netlink message's payload: inet_diag_msg and its attributes) read into
// a record; false when it is too short or not of an internet family. Separate for its tests.
bool parse_closed_tcp_socket(const void* payload, std::size_t length, ClosedTcpSocket& out);

}  // namespace ot::platform
