// Plain read(2) and shutdown(2) on the socket's descriptor.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/helper_socket.hpp"
#include "platform/socket_stream.hpp"

namespace ot::platform {

void shut_sending(const SocketFd& socket) {
  (void)::shutdown(socket.get(), SHUT_WR);
}

std::expected<std::size_t, std::string> read_some(const SocketFd& socket, char* buffer,
                                                  std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(socket.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

}  // namespace ot::platform
