/*
 * Wraps the Unix socket calls for a server that sends to its clients and reads nothing from them.
 * The descriptor from listen_helper_socket feeds accept_helper_client, and a connection that
 * yields can go through peer_ids, prepare_client_socket and write_all. System calls that fail
 * during setup come back as os_error_text strings, built from errno before another call can
 * replace it. Nothing is kept between calls.
 */
#include "platform/helper_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ot::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<SocketFd, std::string> listen_helper_socket(const std::filesystem::path& path,
                                                          std::optional<std::uint32_t> owner) {
  const std::string& bytes = path.native();
  struct stat st {};
  if (::lstat(bytes.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(bytes + " exists and is not a socket");
    if (::unlink(bytes.c_str()) != 0) return std::unexpected(os_error_text(errno));
  }
  if (bytes.find('\0') != std::string::npos) {
    return std::unexpected("paths must not contain interior null bytes");
  }
  // The platform this mirrors holds 104 bytes in sun_path; keep its limit so paths that work
  // here work there too.
  if (bytes.size() >= 104) return std::unexpected("path must be shorter than SUN_LEN");
  // The umask is process-wide and has to be put back on failure as well: the lambda turns its
  // early returns into the value of made, so the restoring call after it runs either way.
  const mode_t previous = ::umask(0177);
  auto made = [&]() -> std::expected<SocketFd, std::string> {
    SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error_text(errno));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error_text(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size check lets at most 103 bytes through and address starts zeroed, so the copied path
    // keeps a terminating zero.
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      return std::unexpected(os_error_text(errno));
    }
    return fd;
  }();
  ::umask(previous);
  if (!made) return made;
  if (owner && ::fchownat(AT_FDCWD, bytes.c_str(), *owner, 0, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return made;
}

std::optional<SocketFd> accept_helper_client(const SocketFd& listener) {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return SocketFd(fd);
    if (errno != EINTR) return std::nullopt;
  }
}

std::expected<PeerIds, std::string> peer_ids(const SocketFd& socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // The kernel recorded these ids when the peer connected; a later change of its uid doesn't show
  // here.
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return PeerIds{static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
}

void prepare_client_socket(const SocketFd& socket, int send_timeout_seconds) {
  ::shutdown(socket.get(), SHUT_RD);
  // Zero seconds would mean no limit at all.
  timeval timeout{send_timeout_seconds, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A send may take only part: of 10 bytes it may accept 4, and the loop goes on with the other 6.
// After false, some of data may already be out.
bool write_all(const SocketFd& socket, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, which ends the process by default,
    // instead of an EPIPE error.
    const ssize_t n = ::send(socket.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void remove_path(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

std::uint32_t effective_uid() {
  return ::geteuid();
}

}  // namespace ot::platform

namespace ot::platform {
// On success the caller owns a plain descriptor and must close it.
std::expected<int, std::string> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return fd;
}
}  // namespace ot::platform
