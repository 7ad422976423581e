/*
 * Starts a non-blocking connect, polls until it finishes or the limit runs out, and sorts the
 * errno into the three outcomes. An immediate error and a delayed one share one mapping.
 */
#include "platform/tcp_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ot::platform {

namespace {

// Only EHOSTUNREACH counts as unreachable; a refused connection (ECONNREFUSED), for example, comes
// out as failed.
TcpProbe outcome_of(int error) {
  if (error == 0) return TcpProbe::connected;
  return error == EHOSTUNREACH ? TcpProbe::host_unreachable : TcpProbe::failed;
}

}  // namespace

TcpProbe tcp_probe(const std::string& address, unsigned port, std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return TcpProbe::failed;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return TcpProbe::failed;
  TcpProbe result = TcpProbe::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    result = TcpProbe::connected;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      // Being writable only means the attempt is over; SO_ERROR says how it ended, 0 meaning
      // connected. After a timeout ready is 0 and result stays failed.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) result = outcome_of(error);
    }
  } else {
    result = outcome_of(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace ot::platform
