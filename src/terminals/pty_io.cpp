/*
 * Writes go through a queue under write_mutex_, and flush_locked moves as much of it as the master
 * takes. What remains sets pending_ and wakes the reader thread, which calls drain later. Ending a
 * child takes two steps: hang_up arms a deadline, and kill_when_due acts on it when polled.
 */
#include "terminals/pty_io.hpp"

#include <signal.h>

#include <cstddef>
#include <span>

namespace ot::terminals {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_control_byte(std::string_view bytes) {
  if (bytes.size() != 1) return false;
  const auto c = static_cast<unsigned char>(bytes[0]);
  return c < 0x20 || c == 0x7F;
}

}  // namespace

std::expected<std::shared_ptr<PtyIo>, std::string> PtyIo::create(
    platform::PtyMaster master, std::unique_ptr<platform::ChildProcess> child) {
  auto wakeup = platform::Wakeup::create();
  if (!wakeup) return std::unexpected(wakeup.error());
  return std::shared_ptr<PtyIo>(new PtyIo(std::move(master), std::move(child), std::move(*wakeup)));
}

// Needs write_mutex_ held. A partial write leaves the string in place and advances front_done_: 10
// bytes with 4 taken resume at byte 4.
void PtyIo::flush_locked() {
  while (!queue_.empty()) {
    const std::string& front = queue_.front();
    const auto rest = std::as_bytes(std::span(front)).subspan(front_done_);
    const platform::IoResult r = master_.write(rest);
    if (r.status == platform::IoStatus::Closed) {
      closed_ = true;
      queue_.clear();
      front_done_ = 0;
      break;
    }
    // Stopping on zero bytes as well keeps the loop from spinning without progress.
    if (r.status == platform::IoStatus::WouldBlock || r.bytes == 0) break;
    front_done_ += r.bytes;
    if (front_done_ == front.size()) {
      queue_.pop_front();
      front_done_ = 0;
    }
  }
  pending_.store(!queue_.empty(), std::memory_order_release);
}

bool PtyIo::write(std::string_view bytes) {
  bool wake = false;
  {
    std::lock_guard lock(write_mutex_);
    if (closed_) return false;
    if (bytes.empty()) return true;
    if (is_control_byte(bytes) && master_.clear_input_for_signal(std::byte(bytes[0]))) {
      // The terminal has just discarded its unread input, as it would on this character; what
      // we still hold for it would have met the same end.
      queue_.clear();
      // The offset belonged to the string just dropped; kept, it would skip into the next one.
      front_done_ = 0;
    }
    queue_.emplace_back(bytes);
    flush_locked();
    wake = !queue_.empty();
    if (closed_) return false;
  }
  // The reader thread watches for room only while something waits.
  if (wake) wakeup_.notify();
  return true;
}

void PtyIo::drain() {
  std::lock_guard lock(write_mutex_);
  flush_locked();
}

std::size_t PtyIo::queued_bytes() const {
  std::lock_guard lock(write_mutex_);
  std::size_t n = 0;
  for (const std::string& s : queue_) n += s.size();
  // front_done_ is 0 whenever the queue is empty, so this can't go below zero.
  return n - front_done_;
}

void PtyIo::hang_up() {
  child_->signal(SIGHUP);
  std::int64_t none = 0;
  // Only an unarmed deadline is set, so a second hang-up doesn't postpone the kill.
  kill_at_ns_.compare_exchange_strong(
      none, now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kKillGrace).count());
  wakeup_.notify();
}

std::optional<std::chrono::milliseconds> PtyIo::kill_when_due() {
  const std::int64_t at = kill_at_ns_.load(std::memory_order_acquire);
  if (at == 0) return std::nullopt;
  const std::int64_t left = at - now_ns();
  // Rounded up, so 1.5 ms left gives 2 ms and a wait of that length doesn't end early.
  if (left > 0) return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(left));
  child_->signal(SIGKILL);
  kill_at_ns_.store(0, std::memory_order_release);
  return std::nullopt;
}

void PtyIo::forget() {
  // Set before the wake-up, so the woken reader finds the flag.
  forgotten_.store(true, std::memory_order_release);
  wakeup_.notify();
}

}  // namespace ot::terminals
