// Waking a polling watcher early when something in a set of folders changes. One per watcher
// thread, used only by that thread. Where the system offers no change notices the wait simply
// runs its full length, so callers keep their own comparison as the judge of a change.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace ot::platform {

class DirWatch {
 public:
  virtual ~DirWatch() = default;
  // Watches exactly these folders from now on (entries added, removed or written in them).
  virtual void watch(const std::vector<std::filesystem::path>& folders) = 0;
  // Returns after `longest`, or earlier once a change was noticed.
  virtual void wait(std::chrono::milliseconds longest) = 0;
};

// A watch on the system's change notices, or a plain timed wait when they can't be had.
std::unique_ptr<DirWatch> make_dir_watch();

}  // namespace ot::platform
