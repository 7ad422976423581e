#include "platform/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace ot::platform {
namespace {

std::string describe(int err) {
  return std::generic_category().message(err);
}

std::unexpected<std::string> failure(std::string_view what, int err) {
  return std::unexpected(fmt::format("couldn't {}: {}", what, describe(err)));
}

// The address for path, or ENAMETOOLONG / EINVAL when it can't be expressed as one.
std::expected<sockaddr_un, int> address_for(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  if (bytes.size() > unix_socket_path_limit()) return std::unexpected(ENAMETOOLONG);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return address;
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int SocketFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void SocketFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t unix_socket_path_limit() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

std::expected<UnixListener, std::string> UnixListener::bind(const std::filesystem::path& path,
                                                            unsigned mode) {
  auto address = address_for(path);
  if (!address) return failure("bind the socket", address.error());

  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("make a socket", errno);
  // Linux creates the socket file with the socket's own mode less the umask. Narrowing the
  // socket first keeps the file private from its first moment without touching the umask, which
  // is process-wide and would leak into files other threads create meanwhile.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 0777)) != 0) {
    return failure("restrict the socket's permissions", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    return failure("bind the socket", errno);
  }
  // Linux clamps any larger backlog to net.core.somaxconn, so this asks for the system's maximum.
  if (::listen(fd.get(), INT_MAX) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return failure("listen on the socket", err);
  }
  return UnixListener(std::move(fd));
}

std::expected<SocketFd, std::string> UnixListener::accept() const {
  for (;;) {
    // accept4 marks the descriptor close-on-exec atomically: a child started by another thread
    // between an accept and a later fcntl would otherwise inherit the connection.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return SocketFd(fd);
    if (errno == EINTR) continue;
    return failure("accept a connection", errno);
  }
}

std::expected<void, std::string> set_socket_file_mode(const std::filesystem::path& path,
                                                      unsigned mode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return failure("set the socket's permissions", errno);
  // Only ever the socket itself: a link or file planted in its place is not ours to change.
  if (!S_ISSOCK(info.st_mode)) return failure("set the socket's permissions", ENOTSOCK);
  const auto wanted = static_cast<mode_t>(mode & 07777);
  if ((info.st_mode & 07777) == wanted) return {};
  if (::chmod(path.c_str(), wanted) != 0) return failure("set the socket's permissions", errno);
  return {};
}

std::expected<SocketFd, std::string> connect_unix_socket(const std::filesystem::path& path) {
  auto address = address_for(path);
  if (!address) return failure("connect", address.error());
  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("make a socket", errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) !=
         0) {
    // A Unix-socket connect interrupted by a signal has not connected; trying again is safe.
    if (errno != EINTR) return failure("connect", errno);
  }
  return fd;
}

}  // namespace ot::platform
