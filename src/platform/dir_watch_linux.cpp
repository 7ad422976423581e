// inotify ends the wait early; the caller's snapshot still decides whether anything changed, so
// a lost or spurious notice only costs a comparison.
#include "platform/dir_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

namespace ot::platform {
namespace {

// The last two flags concern the watched folder itself, so its own removal or renaming ends a wait
// too.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                  IN_MOVE_SELF;

class PlainWait : public DirWatch {
 public:
  void watch(const std::vector<std::filesystem::path>&) override {}
  void wait(std::chrono::milliseconds longest) override { std::this_thread::sleep_for(longest); }
};

class InotifyWatch : public DirWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }

  void watch(const std::vector<std::filesystem::path>& folders) override {
    std::map<std::string, int> next;
    for (const auto& folder : folders) {
      // Adding a watch again for the same folder answers the same descriptor.
      int wd = ::inotify_add_watch(fd_, folder.c_str(), kEvents | IN_ONLYDIR);
      // A folder that is missing, or isn't a folder, gets no entry; its changes then show only in
      // the caller's own comparison.
      if (wd >= 0) next[folder.string()] = wd;
    }
    // Removal follows the adds, so a folder in both lists stays watched without a gap: going from
    // A and B to B and C adds C, keeps B and removes only A. A removal queues a notice of its own,
    // which can end the next wait early.
    for (const auto& [path, wd] : watched_)
      if (!next.contains(path)) ::inotify_rm_watch(fd_, wd);
    watched_ = std::move(next);
  }

  void wait(std::chrono::milliseconds longest) override {
    // Fixed once, so signals don't lengthen the wait: with 1000 ms asked for and a signal after
    // 300, the next poll gets at most 700.
    const auto deadline = std::chrono::steady_clock::now() + longest;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      drain();
      return;
    }
  }

 private:
  // Empties the queue, since a notice left in it would make the next poll return at once. The loop
  // ends because the descriptor is non-blocking: read fails when nothing is left instead of
  // waiting.
  void drain() {
    alignas(inotify_event) char buffer[8192];
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
  }

  int fd_;
  std::map<std::string, int> watched_;
};

}  // namespace

std::unique_ptr<DirWatch> make_dir_watch() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::make_unique<PlainWait>();
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace ot::platform
