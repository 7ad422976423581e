// Plain read(2), poll(2) and shutdown(2) on the socket's descriptor.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
    // May be fewer bytes than asked for; a caller that needs a full buffer has to call again.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

bool wait_readable(const SocketFd& socket, std::chrono::milliseconds timeout) {
  // Fixed once, so a wait restarted after a signal uses only the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{socket.get(), POLLIN, 0};
    // A negative timeout would make poll wait without end, so a passed deadline becomes 0, a plain
    // check.
    const int n = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // Hang-ups and socket errors count as readable too; the next read_some then tells which it
    // was.
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace ot::platform
