// Local stream sockets bound at a path: the listening end of a control socket and the client
// end that connects to one, each owning its descriptor. Any thread may use its own objects;
// a listener is usually handed to the one thread that accepts on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ot::platform {

// Owns one socket descriptor and closes it when dropped. Move-only.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A Unix stream socket listening at a path. Move-only; closing it leaves the socket file in place.
// Paths of any length work, the file name alone being bounded: one longer than a socket address
// holds is reached through its folder.
class UnixListener {
 public:
  // Binds at path, which must not exist, and listens with the largest backlog the system allows.
  // The descriptor is close-on-exec. The socket file comes into being with no permission bits
  // outside `mode` (less the umask), so it is never wider than asked, not even for a moment.
  static std::expected<UnixListener, std::string> bind(const std::filesystem::path& path,
                                                       unsigned mode);

  // Waits for the next connection and answers it close-on-exec. Interrupted waits are retried;
  // any other failure answers the system's description of it.
  std::expected<SocketFd, std::string> accept() const;

  int fd() const { return fd_.get(); }

 private:
  explicit UnixListener(SocketFd fd) : fd_(std::move(fd)) {}
  SocketFd fd_;
};

// How many of a listener's connections may be open at once, so that connections never take the
// descriptors a terminal needs. The accepting thread enters each connection it accepts; the
// connection keeps its place until its Place is dropped, by whichever thread serves it.
class ConnectionBound {
 public:
  explicit ConnectionBound(std::size_t limit)
      : limit_(limit), open_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  class Place {
   public:
    Place(Place&& other) noexcept : open_(std::move(other.open_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (open_) open_->fetch_sub(1);
    }

   private:
    friend class ConnectionBound;
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    std::shared_ptr<std::atomic<std::size_t>> open_;
  };

  // A place for one more connection; none while `limit` connections hold one.
  std::optional<Place> enter();
  std::size_t open() const { return open_->load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  // Shared with the places, which may outlive the bound.
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

// Sets the permission bits of the socket file at path to exactly `mode`.
std::expected<void, std::string> set_socket_file_mode(const std::filesystem::path& path,
                                                      unsigned mode);

// Connects a close-on-exec stream socket to the listener at path. With a timeout, a listener
// whose queue is full is waited for that long at most.
std::expected<SocketFd, std::string> connect_unix_socket(
    const std::filesystem::path& path,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Who is at the other end of a connected socket, as the kernel noted it when the connection was
// made (for the connecting side: the process that listens).
struct SocketPeer {
  int pid = 0;
  unsigned uid = 0;
};
std::expected<SocketPeer, std::string> socket_peer(const SocketFd& socket);

// The user this process runs as (its real user id).
unsigned current_uid();

// Reads one line ended by "\n" and answers it without the break. Fails when the stream ends
// first, max_bytes pass without a break, or no whole line came within timeout (kNoLineInTime).
// Nothing past the break is read: it waits for the next call.
inline constexpr std::string_view kNoLineInTime = "no answer in time";
std::expected<std::string, std::string> read_line(const SocketFd& socket, std::size_t max_bytes,
                                                  std::chrono::milliseconds timeout);

// Reads what has arrived, up to buffer_size bytes, waiting at most timeout for the first byte.
// Answers the count (0: the stream ended) or none when nothing came in time.
std::expected<std::optional<std::size_t>, std::string> receive_some(
    const SocketFd& socket, char* buffer, std::size_t buffer_size,
    std::chrono::milliseconds timeout);

// Sends every byte within timeout. A peer that has gone is a failure (EPIPE), never a signal.
std::expected<void, std::string> send_all(const SocketFd& socket, std::string_view bytes,
                                          std::chrono::milliseconds timeout);

// True when the other end has closed the connection or shut down its sending side. Never waits.
bool peer_has_closed(const SocketFd& socket);

}  // namespace ot::platform
