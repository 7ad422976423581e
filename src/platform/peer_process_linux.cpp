#include "platform/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "platform/proc_facts.hpp"

namespace ot::platform {
namespace {

// Older C library headers lack these; the kernel's numbers are fixed.
#ifndef SO_PEERPIDFD
constexpr int kSoPeerPidfd = 77;
#else
constexpr int kSoPeerPidfd = SO_PEERPIDFD;
#endif
#ifndef SYS_pidfd_open
constexpr long kSysPidfdOpen = 434;
#else
constexpr long kSysPidfdOpen = SYS_pidfd_open;
#endif

const std::string& boot_id() {
  static const std::string id = [] {
    auto text = read_process_file("/proc/sys/kernel/random/boot_id");
    std::string value = text ? *text : std::string();
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }();
  return id;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(int pid) {
  const auto stat = process_stat(pid);
  if (!stat || boot_id().empty()) return std::nullopt;
  return ProcessIdentity{pid, stat->ppid, stat->start_ticks, boot_id()};
}

std::optional<std::string> process_executable(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // A replaced or removed file no longer says what the process runs.
  if (target.ends_with(" (deleted)")) return std::nullopt;
  return target;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ProcessHandle> ProcessHandle::of_socket_peer(const SocketFd& socket, int pid) {
  int fd = -1;
  socklen_t size = sizeof fd;
  if (::getsockopt(socket.get(), SOL_SOCKET, kSoPeerPidfd, &fd, &size) == 0 && fd >= 0) {
    // The kernel hands the descriptor over without close-on-exec.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ProcessHandle(fd);
  }
  if (pid <= 0) return std::nullopt;
  // pidfd_open descriptors are close-on-exec already.
  const long opened = ::syscall(kSysPidfdOpen, pid, 0);
  if (opened < 0) return std::nullopt;
  return ProcessHandle(static_cast<int>(opened));
}

bool ProcessHandle::alive() const {
  if (fd_ < 0) return false;
  // A process descriptor turns readable when its process ends.
  pollfd watch{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;
  }
}

}  // namespace ot::platform
