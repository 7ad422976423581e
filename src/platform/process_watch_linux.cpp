// pidfd_open gives a descriptor that turns readable when the process ends; epoll waits on all
// of them at once. Without pidfds (old kernels) the watch has nothing to wait on and the
// collector falls back to its steady polling.
#include "platform/process_watch.hpp"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace ot::platform {

ProcessWatch::ProcessWatch() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ProcessWatch::~ProcessWatch() {
  for (const auto& [pid, fd] : fds_) ::close(fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void ProcessWatch::add(std::uint32_t pid) {
  if (epoll_fd_ < 0 || fds_.contains(pid)) return;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) return;
  epoll_event event{};
  // One report per exit: a pid kept open a while after its exit must not wake every wait.
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u32 = pid;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, static_cast<int>(fd), &event) != 0) {
    ::close(static_cast<int>(fd));
    return;
  }
  fds_.emplace(pid, static_cast<int>(fd));
}

void ProcessWatch::remove(std::uint32_t pid) {
  const auto it = fds_.find(pid);
  if (it == fds_.end()) return;
  ::close(it->second);  // closing drops it from the wait set too
  fds_.erase(it);
}

bool ProcessWatch::wait(std::chrono::milliseconds period) {
  if (epoll_fd_ < 0) {
    std::this_thread::sleep_for(period);
    return false;
  }
  epoll_event events[32];
  const int n = ::epoll_wait(epoll_fd_, events, 32, static_cast<int>(period.count()));
  return n > 0;
}

}  // namespace ot::platform
