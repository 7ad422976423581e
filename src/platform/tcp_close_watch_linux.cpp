// The destroy groups of NETLINK_SOCK_DIAG. The kernel builds each report after the socket has
// left its tables, so the counts in its tcp_info are the last the socket will ever have.
#include "platform/tcp_close_watch.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/helper_socket.hpp"

namespace ot::platform {
namespace {

// Room for a burst of closes (a browser, a build fetching packages) between two reads.
constexpr int kReceiveBuffer = 4 << 20;
constexpr int kMaxMessagesPerRead = 4096;

NetAddress address_of(bool v6, const __be32* words) {
  NetAddress address;
  address.v6 = v6;
  std::memcpy(address.bytes.data(), words, v6 ? 16 : 4);
  return address;
}

bool is_v4_mapped(const NetAddress& a) {
  return a.v6 &&
         std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
         a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

NetAddress unmapped(const NetAddress& a) {
  NetAddress v4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

}  // namespace

bool parse_closed_tcp_socket(const void* payload, std::size_t length, ClosedTcpSocket& out) {
  if (length < sizeof(inet_diag_msg)) return false;
  inet_diag_msg m;
  std::memcpy(&m, payload, sizeof m);
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return false;
  const bool v6 = m.idiag_family == AF_INET6;
  out = {};
  out.local = address_of(v6, m.id.idiag_src);
  out.remote = address_of(v6, m.id.idiag_dst);
  out.family = v6 ? 6 : 4;
  // A dual-stack socket speaking IPv4 has both ends mapped (or the remote end unset).
  if (v6 && is_v4_mapped(out.local) &&
      (is_v4_mapped(out.remote) || out.remote.bytes == std::array<std::uint8_t, 16>{})) {
    out.local = unmapped(out.local);
    out.remote = unmapped(out.remote);
    out.family = 4;
  }
  out.local_port = ntohs(m.id.idiag_sport);
  out.remote_port = ntohs(m.id.idiag_dport);
  out.state = m.idiag_state;
  out.cookie = (static_cast<std::uint64_t>(m.id.idiag_cookie[1]) << 32) | m.id.idiag_cookie[0];
  out.inode = m.idiag_inode;
  out.uid = m.idiag_uid;

  // The attributes are copied out before they are read: a netlink buffer only promises 4-byte
  // alignment.
  const auto* bytes = static_cast<const unsigned char*>(payload);
  std::size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg));
  while (at + sizeof(rtattr) <= length) {
    rtattr attribute;
    std::memcpy(&attribute, bytes + at, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > length) break;
    const std::size_t size = attribute.rta_len - RTA_LENGTH(0);
    if (attribute.rta_type == INET_DIAG_INFO) {
      tcp_info info{};
      std::memcpy(&info, bytes + at + RTA_LENGTH(0), std::min(size, sizeof info));
      // Kernels before these counts send a shorter record.
      if (size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        out.has_counts = true;
        out.bytes_acked = info.tcpi_bytes_acked;
        out.bytes_received = info.tcpi_bytes_received;
      }
      if (size >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
        out.bytes_sent = info.tcpi_bytes_sent;
      }
    }
    at += RTA_ALIGN(attribute.rta_len);
  }
  return true;
}

std::expected<TcpCloseWatch, std::string> TcpCloseWatch::open() {
  if (std::getenv("OT_AUDIT_NO_CLOSE_REPORTS") != nullptr) {
    return std::unexpected(std::string("TCP close reports: turned off for this run"));
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected("socket diagnostics: " + os_error_text(errno));
  TcpCloseWatch watch(fd);
  // The larger buffer needs the same capability as the subscription; the ordinary one still
  // works when only that is refused.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  // The kernel sends its reports from port 0 and skips any socket on the same port, so an
  // unbound socket would hear nothing: binding gives it a port of its own.
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    return std::unexpected("TCP close reports: " + os_error_text(errno));
  }
  for (const int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return std::unexpected("TCP close reports: " + os_error_text(errno));
    }
  }
  return watch;
}

TcpCloseWatch::TcpCloseWatch(TcpCloseWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lost_(other.lost_) {}

TcpCloseWatch& TcpCloseWatch::operator=(TcpCloseWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lost_ = other.lost_;
  }
  return *this;
}

TcpCloseWatch::~TcpCloseWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpCloseWatch::wait(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  return n > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

std::expected<std::vector<ClosedTcpSocket>, std::string> TcpCloseWatch::read() {
  std::vector<ClosedTcpSocket> out;
  alignas(nlmsghdr) static thread_local char buffer[65536];
  // Bounded, so a storm of closes can't hold the reader here; the rest waits for the next call.
  for (int messages = 0; messages < kMaxMessagesPerRead; ++messages) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      // The kernel dropped reports for a full buffer; the socket goes on working.
      if (errno == ENOBUFS) {
        ++lost_;
        continue;
      }
      return std::unexpected("TCP close reports: " + os_error_text(errno));
    }
    int length = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      ClosedTcpSocket record;
      if (parse_closed_tcp_socket(NLMSG_DATA(h), h->nlmsg_len - NLMSG_LENGTH(0), record)) {
        out.push_back(record);
      }
    }
  }
  return out;
}

}  // namespace ot::platform
