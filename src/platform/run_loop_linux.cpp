// The loop waits in poll on an eventfd (posted work and timers) and a signalfd. Timers live in
// a sorted list beside the posted items; the earliest decides poll's time limit.
#include "platform/run_loop.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "core/file_io.hpp"

namespace ot::platform {

namespace {
using Clock = std::chrono::steady_clock;
}

void block_signals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The mutex guards items and timers, which other threads fill. signal_handler and quitting are
// plain members used without it, so the handler is set before run() and quit() belongs on the
// loop's thread.
struct RunLoop::State {
  int wake_fd = -1;
  int signal_fd = -1;
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  // Keyed by due time, so begin() is the next to run; timers with equal times keep the order they
  // were added.
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::function<void(int)> signal_handler;
  bool quitting = false;
};

std::expected<std::unique_ptr<RunLoop>, std::string> RunLoop::create(
    const std::vector<int>& signals) {
  auto state = std::make_unique<State>();
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return std::unexpected("eventfd: " + core::describe_errno(errno));
  if (!signals.empty()) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    state->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (state->signal_fd < 0) {
      // errno is copied before close can change it. State closes nothing itself, and no RunLoop
      // exists yet whose destructor would, so wake_fd is closed here.
      int err = errno;
      ::close(state->wake_fd);
      return std::unexpected("signalfd: " + core::describe_errno(err));
    }
  }
  return std::unique_ptr<RunLoop>(new RunLoop(std::move(state)));
}

RunLoop::RunLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunLoop::~RunLoop() {
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
  if (state_->signal_fd >= 0) ::close(state_->signal_fd);
}

static void wake(int fd) {
  std::uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write changes nothing.
  [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
}

void RunLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(fn));
  }
  wake(state_->wake_fd);
}

void RunLoop::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.emplace(Clock::now() + delay, std::move(fn));
  }
  // Even a distant timer wakes the loop, because a poll already waiting uses a limit worked out
  // without it.
  wake(state_->wake_fd);
}

void RunLoop::on_signal(std::function<void(int)> handler) {
  state_->signal_handler = std::move(handler);
}

void RunLoop::quit() {
  state_->quitting = true;
}

void RunLoop::run() {
  while (!state_->quitting) {
    std::deque<std::function<void()>> due;
    int timeout_ms = -1;
    {
      std::lock_guard lock(state_->mutex);
      // Taking the whole batch lets items run without the lock, so they may post themselves; what
      // they post waits for the next turn. Timers already due join behind the posted items.
      due.swap(state_->items);
      auto now = Clock::now();
      while (!state_->timers.empty() && state_->timers.begin()->first <= now) {
        due.push_back(std::move(state_->timers.begin()->second));
        state_->timers.erase(state_->timers.begin());
      }
      if (!state_->timers.empty()) {
        // Rounded up: with 0.4 ms left, rounding down would give poll 0 and spin until the timer
        // is due. The cap keeps the cast within int; a timer 90 s away takes a 60 s wait, then one
        // of about 30 s.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(state_->timers.begin()->first - now);
        timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      }
    }
    if (!due.empty()) {
      for (auto& fn : due) {
        fn();
        // Items left in the batch are dropped unrun.
        if (state_->quitting) return;
      }
      continue;
    }
    pollfd fds[2] = {{state_->wake_fd, POLLIN, 0}, {state_->signal_fd, POLLIN, 0}};
    int count = state_->signal_fd >= 0 ? 2 : 1;
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t value = 0;
      // One read resets the counter, so three posts while asleep cost one wake-up. Work is queued
      // before its wake, so the next turn's swap finds it.
      [[maybe_unused]] auto ignored = ::read(state_->wake_fd, &value, sizeof value);
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      // The descriptor doesn't block, so the read fails once no signal is pending and the loop
      // ends.
      while (::read(state_->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (state_->signal_handler) state_->signal_handler(static_cast<int>(info.ssi_signo));
        if (state_->quitting) return;
      }
    }
  }
}

}  // namespace ot::platform
