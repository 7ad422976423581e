#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace ot::platform {
namespace {

std::string describe(int err) {
  return std::generic_category().message(err);
}

std::unexpected<std::string> failure(std::string_view what, int err) {
  return std::unexpected(fmt::format("couldn't {}: {}", what, describe(err)));
}

// Where a socket lives, as an address, with the folder handle that address may go through.
struct SocketAddress {
  sockaddr_un address{};
  // Held until the address has been bound or connected to; closed on drop.
  int folder = -1;
  SocketAddress() = default;
  SocketAddress(SocketAddress&& other) noexcept
      : address(other.address), folder(std::exchange(other.folder, -1)) {}
  SocketAddress& operator=(SocketAddress&&) = delete;
  ~SocketAddress() {
    if (folder >= 0) ::close(folder);
  }
};

bool put_path(sockaddr_un& address, std::string_view bytes) {
  if (bytes.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return true;
}

// The address for path, or the error that says why there is none. A path longer than an address
// holds is reached through a handle on its folder: the kernel resolves /proc/self/fd/<n>/<name>
// to the same file the whole path names, links in the folder's path followed as a direct bind or
// connect would follow them, while the handle is held.
std::expected<SocketAddress, int> address_for(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  SocketAddress out;
  if (put_path(out.address, bytes)) return out;
  const std::filesystem::path name = path.filename();
  if (!path.has_parent_path() || name.empty() || name == "." || name == "..") {
    return std::unexpected(ENAMETOOLONG);
  }
  out.folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (out.folder < 0) return std::unexpected(errno);
  if (!put_path(out.address, fmt::format("/proc/self/fd/{}/{}", out.folder, name.native()))) {
    return std::unexpected(ENAMETOOLONG);
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes; false on the deadline.
std::expected<bool, int> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0) {
      if (left <= 0) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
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
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof(sockaddr_un)) !=
      0) {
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

std::optional<ConnectionBound::Place> ConnectionBound::enter() {
  std::size_t now = open_->load();
  do {
    if (now >= limit_) return std::nullopt;
  } while (!open_->compare_exchange_weak(now, now + 1));
  return Place(open_);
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

std::expected<SocketFd, std::string> connect_unix_socket(
    const std::filesystem::path& path, std::optional<std::chrono::milliseconds> timeout) {
  auto address = address_for(path);
  if (!address) return failure("connect", address.error());
  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("make a socket", errno);
  if (timeout) {
    // A Unix-socket connect waits on a full queue for the send timeout at most (then EAGAIN).
    const auto ms = std::max<long long>(timeout->count(), 1);
    const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      return failure("set the socket's timeout", errno);
    }
  }
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address),
                   sizeof(sockaddr_un)) != 0) {
    // A Unix-socket connect interrupted by a signal has not connected; trying again is safe.
    if (errno != EINTR) return failure("connect", errno);
  }
  return fd;
}

std::expected<SocketPeer, std::string> socket_peer(const SocketFd& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return failure("tell who is at the other end", errno);
  }
  return SocketPeer{static_cast<int>(credentials.pid), static_cast<unsigned>(credentials.uid)};
}

unsigned current_uid() {
  return static_cast<unsigned>(::getuid());
}

std::expected<std::string, std::string> read_line(const SocketFd& socket, std::size_t max_bytes,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  char chunk[256];
  for (;;) {
    auto ready = wait_ready(socket.get(), POLLIN, deadline);
    if (!ready) return failure("read", ready.error());
    if (!*ready) return std::unexpected(std::string(kNoLineInTime));
    // Looked at first and then taken only up to the break: what follows is the next line's.
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT | MSG_PEEK);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failure("read", errno);
    }
    if (got == 0) return std::unexpected("the connection ended before a whole line");
    const std::string_view bytes(chunk, static_cast<std::size_t>(got));
    const std::size_t end = bytes.find('\n');
    line.append(bytes.substr(0, end));
    const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
    // Only this reader takes from the socket, so what was looked at is there to take.
    const ssize_t taken = ::recv(socket.get(), chunk, take, MSG_DONTWAIT);
    if (taken != static_cast<ssize_t>(take)) return failure("read", taken < 0 ? errno : EIO);
    if (line.size() > max_bytes) return std::unexpected("the line is too long");
    if (end != std::string_view::npos) return line;
  }
}

std::expected<std::optional<std::size_t>, std::string> receive_some(
    const SocketFd& socket, char* buffer, std::size_t buffer_size,
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto ready = wait_ready(socket.get(), POLLIN, deadline);
    if (!ready) return failure("read", ready.error());
    if (!*ready) return std::optional<std::size_t>();
    const ssize_t got = ::recv(socket.get(), buffer, buffer_size, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failure("read", errno);
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(got));
  }
}

std::expected<void, std::string> send_all(const SocketFd& socket, std::string_view bytes,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    auto ready = wait_ready(socket.get(), POLLOUT, deadline);
    if (!ready) return failure("send", ready.error());
    if (!*ready) return std::unexpected("couldn't send in time");
    const ssize_t sent =
        ::send(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failure("send", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

bool peer_has_closed(const SocketFd& socket) {
  pollfd p{socket.get(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace ot::platform
