#include "platform/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include <fmt/format.h>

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

std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0 && text.size() < 65536) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const std::string& boot_id() {
  static const std::string id = [] {
    auto text = read_small("/proc/sys/kernel/random/boot_id");
    std::string value = text ? *text : std::string();
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }();
  return id;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_small(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The program name in parentheses may hold spaces and ")": the fields follow the last ")".
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields from the third (state) on; ppid is the fourth, the start time the twenty-second.
  std::optional<int> ppid;
  std::optional<std::uint64_t> start;
  int field = 3;
  std::size_t at = 0;
  while (at < rest.size() && field <= 22) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view word = rest.substr(at, end - at);
    if (field == 4) ppid = number<int>(word);
    if (field == 22) start = number<std::uint64_t>(word);
    at = end;
    ++field;
  }
  if (!ppid || !start || boot_id().empty()) return std::nullopt;
  return ProcessIdentity{pid, *ppid, *start, boot_id()};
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
