// Socket diagnostics over NETLINK_SOCK_DIAG: one dump per family and protocol, TCP with its
// tcp_info for the byte counts.
#include "platform/inet_sockets.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "platform/helper_socket.hpp"

namespace ot::platform {
namespace {

// Sends one dump request and appends a record to out for each socket in the reply. It returns only
// at the end-of-dump message, an empty read or an error, so after a normal end nothing of this
// reply is left on fd to mix with the next request's.
std::expected<void, std::string> dump(int fd, std::uint8_t family, std::uint8_t proto,
                                      std::vector<InetSocket>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = proto;
  // All bits set asks for sockets in every state, listening and closing ones included.
  message.request.idiag_states = ~0u;
  // Extensions are requested by bit, numbered from one, hence the minus one. UDP has no tcp_info,
  // so its byte counts stay 0.
  if (proto == IPPROTO_TCP) message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  if (::send(fd, &message, sizeof message, 0) < 0) {
    return std::unexpected("socket diagnostics: " + os_error_text(errno));
  }
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("socket diagnostics: " + os_error_text(errno));
    }
    if (n == 0) return {};
    // Signed, because NLMSG_OK and NLMSG_NEXT count it down as they step through the messages
    // packed into one datagram.
    int length = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno here, so the sign is turned before the text is
        // looked up.
        return std::unexpected("socket diagnostics: " + os_error_text(-e->error));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      InetSocket s;
      s.proto = proto;
      s.v6 = family == AF_INET6;
      // An IPv4 address fills only the first 4 of the 16 bytes; the rest stay zero from the
      // initialiser.
      std::memcpy(s.local.data(), m->id.idiag_src, s.v6 ? 16 : 4);
      std::memcpy(s.remote.data(), m->id.idiag_dst, s.v6 ? 16 : 4);
      // Ports arrive in network byte order and are kept in host order.
      s.local_port = ntohs(m->id.idiag_sport);
      s.remote_port = ntohs(m->id.idiag_dport);
      s.inode = m->idiag_inode;
      // What remains of the message after the fixed record is the attribute list; RTA_NEXT counts
      // this down.
      int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, left);
           a = RTA_NEXT(a, left)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        const std::size_t length = RTA_PAYLOAD(a);
        tcp_info info{};
        // Copies no more than both sides hold, so a kernel with a longer or shorter tcp_info than
        // the header's works; fields it didn't send stay zero.
        std::memcpy(&info, RTA_DATA(a), std::min(length, sizeof info));
        // Older kernels send a shorter record without these two counts.
        if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
          s.bytes_received = info.tcpi_bytes_received;
          s.bytes_acked = info.tcpi_bytes_acked;
        }
      }
      out.push_back(s);
    }
  }
}

}  // namespace

// Runs the four dumps one after another over a single socket. The first failure closes it and
// discards what was gathered, so a caller gets the full list or an error.
std::expected<std::vector<InetSocket>, std::string> inet_sockets() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected("socket diagnostics: " + os_error_text(errno));
  std::vector<InetSocket> out;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    for (const std::uint8_t proto : {IPPROTO_TCP, IPPROTO_UDP}) {
      if (auto r = dump(fd, family, proto, out); !r) {
        ::close(fd);
        return std::unexpected(r.error());
      }
    }
  }
  ::close(fd);
  return out;
}

// If the descriptor folder can't be opened, ec is set, the iterator equals the end and the result
// is empty. A socket open under two descriptors is listed twice.
std::vector<std::uint64_t> socket_inodes(std::uint32_t pid) {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char target[64];
    // readlink adds no terminator, so the text's length comes from n alone.
    const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    try {
      // "socket:[12345]" has 14 characters: 8 before the number and 1 after, so 14 - 9 = 5 digits
      // are taken.
      out.push_back(std::stoull(std::string(link.substr(8, link.size() - 9))));
    } catch (...) {
    }
  }
  return out;
}

}  // namespace ot::platform
