// Wakes the default collector when a watched process ends: one descriptor per watched pid in
// one wait set. Forks and execs are not reported; the collector's quick passes after a wake
// catch them. Used by the collector's thread only; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace ot::platform {

class ProcessWatch {
 public:
  ProcessWatch();
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // False when the system gave no wait set; wait() then only sleeps.
  bool usable() const { return epoll_fd_ >= 0; }
  // Starts watching pid; a pid already watched or already gone is left as it is.
  void add(std::uint32_t pid);
  // Stops watching pid and closes its descriptor.
  void remove(std::uint32_t pid);
  // Waits at most period for up to 32 events; true when any arrived. Each exit is reported
  // once.
  bool wait(std::chrono::milliseconds period);
  std::size_t watched() const { return fds_.size(); }

 private:
  int epoll_fd_ = -1;
  std::unordered_map<std::uint32_t, int> fds_;
};

}  // namespace ot::platform
