// Who a socket peer is, told so that a process that exits and whose id is reused cannot pass
// for it: a handle on the peer process itself and snapshots of its process-table entry. Any
// thread; nothing is cached. Callers: the control API's peer identification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unix_socket.hpp"

namespace ot::platform {

// One process-table entry as it stood when read. Two snapshots of one pid that differ mean the
// process was replaced between them.
struct ProcessIdentity {
  int pid = 0;
  int ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot: with pid, unique while the machine runs
  std::string boot_id;
  bool operator==(const ProcessIdentity&) const = default;
};

// None when the process is gone or its entry can't be read.
std::optional<ProcessIdentity> process_identity(int pid);

// The executable a process runs; none when it can't be read or the file was deleted.
std::optional<std::string> process_executable(int pid);

// A handle on one process that stays bound to it even once its id is reused. Move-only.
class ProcessHandle {
 public:
  ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // The peer of a connected socket, from the kernel's own record of it where the kernel keeps
  // one, else opened by pid at once.
  static std::optional<ProcessHandle> of_socket_peer(const SocketFd& socket, int pid);

  // False once the process has ended.
  bool alive() const;

 private:
  explicit ProcessHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ot::platform
