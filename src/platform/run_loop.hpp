// A run loop for a program without a toolkit: work posted from any thread, timers, and chosen
// signals taken as ordinary events instead of interrupting whatever runs. The thread that calls
// run() serves everything, one item at a time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ot::platform {

// Blocks the signals in the calling thread. Called first thing in main, before any thread
// starts, so every later thread inherits the mask and none of them is picked to take a signal.
// Child programs get a clean mask back when they start.
void block_signals(const std::vector<int>& signals);

class RunLoop {
 public:
  // The signals must already be blocked (block_signals); each arrival calls on_signal's handler
  // on the loop's thread.
  static std::expected<std::unique_ptr<RunLoop>, std::string> create(
      const std::vector<int>& signals);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Any thread. Runs fn in a later turn, in the order posted.
  void post(std::function<void()> fn);
  // Any thread. Runs fn once delay has passed (in a later turn).
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Before run().
  void on_signal(std::function<void(int)> handler);

  // Serves the loop until quit() is called from one of its items.
  void run();
  void quit();

 private:
  struct State;
  explicit RunLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ot::platform
