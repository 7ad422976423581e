// Where a terminal's output and exit code go: the channels of the page that shows it. A page that
// reloads takes its channels with it; the reloaded page offers new ones here, and the terminal's
// reader takes them up between reads. Any thread offers; only the terminal's reader takes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/shell.hpp"

namespace ot::terminals {

class PtyLink {
 public:
  struct Channels {
    std::shared_ptr<shell::Channel> data;
    std::shared_ptr<shell::Channel> exit;
  };

  PtyLink() = default;
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  // A later offer replaces one not yet taken: only the newest page is still there to draw.
  void offer(Channels channels) {
    std::lock_guard lock(mutex_);
    offered_ = std::move(channels);
    pending_.store(true, std::memory_order_release);
  }

  std::optional<Channels> take() {
    if (!pending_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    pending_.store(false, std::memory_order_relaxed);
    std::optional<Channels> taken = std::move(offered_);
    offered_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::optional<Channels> offered_;
  std::atomic<bool> pending_{false};
};

}  // namespace ot::terminals
