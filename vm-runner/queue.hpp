// The runner's main queue as the runner's parts see it: work and timers run one at a time on
// one thread. The program serves it with a run loop; tests turn it by hand.
#pragma once

#include <chrono>
#include <functional>

namespace ot::vmrunner {

class Queue {
 public:
  virtual ~Queue() = default;
  // Any thread; fn runs in a later turn, in the order posted.
  virtual void post(std::function<void()> fn) = 0;
  // Any thread; fn runs once delay has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

}  // namespace ot::vmrunner
