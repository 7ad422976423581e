// A running terminal's PTY master, its child process and the ordered queue of bytes waiting to
// be written to it. Shared by the terminal's registry entry and its reader thread; any thread may
// write, and no call blocks: what the terminal does not take at once waits in the queue, which
// the reader thread drains as the terminal reads. The registry lock is never needed here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pty.hpp"

namespace ot::terminals {

class PtyIo {
 public:
  // How long a hung-up child may take to end before it is killed for good.
  static constexpr std::chrono::milliseconds kKillGrace{2000};

  static std::expected<std::shared_ptr<PtyIo>, std::string> create(
      platform::PtyMaster master, std::unique_ptr<platform::ChildProcess> child);
  PtyIo(const PtyIo&) = delete;
  PtyIo& operator=(const PtyIo&) = delete;

  const platform::PtyMaster& master() const { return master_; }
  platform::ChildProcess& child() { return *child_; }
  const platform::Wakeup& wakeup() const { return wakeup_; }

  // Queues bytes behind any still waiting and writes what the terminal takes now. A lone
  // interrupt, quit or suspend character that the terminal turns into a signal goes ahead of
  // the queue, which it would discard anyway, so a program that stopped reading can still be
  // interrupted. False once the terminal takes no more (its slave side is gone).
  bool write(std::string_view bytes);
  // Reader thread: writes what the terminal takes now of the queue.
  void drain();
  bool wants_write() const { return pending_.load(std::memory_order_acquire); }
  std::size_t queued_bytes() const;

  // Hangs the child up (shells pass that on to their jobs and save their history) and arms the
  // kill that follows after kKillGrace unless it has ended by then.
  void hang_up();
  // Kills the child when the grace of a hang-up has passed; answers the time left otherwise.
  std::optional<std::chrono::milliseconds> kill_when_due();

  // The terminal left the registry without its reader seeing the end; the reader stops.
  void forget();
  bool forgotten() const { return forgotten_.load(std::memory_order_acquire); }

 private:
  PtyIo(platform::PtyMaster master, std::unique_ptr<platform::ChildProcess> child,
        platform::Wakeup wakeup)
      : master_(std::move(master)), child_(std::move(child)), wakeup_(std::move(wakeup)) {}
  void flush_locked();

  platform::PtyMaster master_;
  std::unique_ptr<platform::ChildProcess> child_;
  platform::Wakeup wakeup_;

  mutable std::mutex write_mutex_;
  std::deque<std::string> queue_;
  std::size_t front_done_ = 0;  // bytes of queue_.front() already written
  bool closed_ = false;
  std::atomic<bool> pending_{false};

  std::atomic<bool> forgotten_{false};
  std::atomic<std::int64_t> kill_at_ns_{0};  // steady clock; 0: no kill armed
};

}  // namespace ot::terminals
