// The saved windows held back while the terms of use wait for the person's agreement; the
// post-terms start-up takes them. Registered only while the terms are pending. Any thread.
#pragma once

#include <mutex>
#include <vector>

#include "core/state_read.hpp"

namespace ot::app {

class HeldWindows {
 public:
  explicit HeldWindows(std::vector<core::SavedWindow> windows) : windows_(std::move(windows)) {}
  HeldWindows(const HeldWindows&) = delete;
  HeldWindows& operator=(const HeldWindows&) = delete;

  // Hands the windows over once; later calls get none.
  std::vector<core::SavedWindow> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(windows_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<core::SavedWindow> windows_;
};

}  // namespace ot::app
