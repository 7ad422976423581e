/*
 * Exercises the thread pools by submitting small tasks and watching what they do. A shared
 * counter, Done, lets a test block until a given number of tasks has finished, and futures play
 * that part for run_blocking. Tasks capture test locals by reference, so a test waits for its
 * tasks before those locals go away. Each wait has a time bound, which turns a stuck pool into a
 * failed check instead of a hung run.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/pools.hpp"

namespace {

using namespace std::chrono_literals;
// Only an upper bound: each wait ends as soon as its condition holds, so a passing run does not
// spend it.
constexpr auto kTimeout = 10s;

// Counts finished tasks; waits for a number of them with a bound.
class Done {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // False means the time ran out first. The test is >= because the count may already have passed n
  // when the waiter wakes.
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(ThreadPool, RunsEveryTaskOnAtMostMaxThreads) {
  ot::core::ThreadPool pool("test pool", 2);
  constexpr int kTasks = 6;
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  std::set<std::thread::id> threads;
  Done done;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        // The peak is taken under the same mutex as the increment, so it cannot miss a moment when
        // more tasks overlapped.
        most = std::max(most, ++running);
        cv.notify_all();
        // Hold every task until two run at once, so a pool that ignored the limit would show it.
        cv.wait_for(lock, kTimeout, [&] { return open; });
        --running;
      }
      done.add();
    });
  }
  bool two_ran = false;
  {
    std::unique_lock lock(mutex);
    // The first two tasks sit in their wait with the mutex released, which lets running reach 2
    // while the other four are still queued.
    two_ran = cv.wait_for(lock, kTimeout, [&] { return running == 2; });
    // Released in any case: the tasks use this test's locals.
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(done.wait_for(kTasks));
  EXPECT_TRUE(two_ran);
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(threads.size(), 2u);
}

TEST(ThreadPool, TasksSubmittedFromTasksRun) {
  ot::core::ThreadPool pool("test pool", 1);
  Done done;
  pool.submit([&] {
    // With a single thread the inner task can start only after the outer one returns, so submit
    // must queue it and not wait for it.
    pool.submit([&] { done.add(); });
    done.add();
  });
  EXPECT_TRUE(done.wait_for(2));
}

TEST(RunBlocking, FuturesCarryResultsOfEveryKind) {
  auto number = ot::core::run_blocking([] { return 42; });
  auto text = ot::core::run_blocking([s = std::string("blocking")] { return s + " pool"; });
  auto owned = ot::core::run_blocking(
      [p = std::make_unique<int>(7)]() mutable { return std::move(p); });  // move-only both ways
  std::atomic<bool> ran{false};
  auto nothing = ot::core::run_blocking([&] { ran = true; });

  ASSERT_EQ(number.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(number.get(), 42);
  ASSERT_EQ(text.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(text.get(), "blocking pool");
  ASSERT_EQ(owned.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(*owned.get(), 7);
  ASSERT_EQ(nothing.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(ran);
}

TEST(Pools, ProcessWidePoolsHaveTheirSizes) {
  EXPECT_EQ(ot::core::blocking_pool().max_threads(), 64u);
  EXPECT_GE(ot::core::worker_pool().max_threads(), 2u);
  // Comparing addresses shows that repeated calls hand out one pool and do not build another.
  EXPECT_EQ(&ot::core::worker_pool(), &ot::core::worker_pool());
}

}  // namespace
