// The kernel's process events as the stand-in event tool reads them: an overflowing queue is
// reported where events went missing instead of being passed over in silence.
#include "platform/system_events.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using ot::platform::ProcessActivity;

void spawn_and_reap(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
}

TEST(ProcessActivity, AnOverflowingQueueIsReportedAsLostEvents) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the process connector is root's alone";
  // The smallest queue the kernel allows holds a handful of events; two hundred processes
  // started before the first read overflow it.
  auto source = ot::platform::ProcessActivitySource::open(1);
  ASSERT_TRUE(source) << source.error();
  spawn_and_reap(200);
  // Keeps events coming so a read never waits for long, whatever the result.
  std::atomic<bool> done = false;
  std::thread keep_busy([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      spawn_and_reap(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool lost = false;
  for (int i = 0; i < 500 && !lost; ++i) {
    auto batch = source->next();
    if (!batch) {
      ADD_FAILURE() << batch.error();
      break;
    }
    for (const auto& a : *batch) lost = lost || a.kind == ProcessActivity::Kind::kLost;
  }
  done = true;
  keep_busy.join();
  EXPECT_TRUE(lost);
}

TEST(ProcessActivity, TheDefaultQueueHoldsABurstReadLate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the process connector is root's alone";
  auto source = ot::platform::ProcessActivitySource::open();
  ASSERT_TRUE(source) << source.error();
  // Two thousand events before the first read: more than the system's usual socket queue.
  spawn_and_reap(1000);
  const pid_t last = ::fork();
  if (last == 0) ::_exit(0);
  ASSERT_GT(last, 0);
  ::waitpid(last, nullptr, 0);
  std::atomic<bool> done = false;
  std::thread keep_busy([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      spawn_and_reap(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool lost = false, saw_last_exit = false;
  for (int i = 0; i < 20000 && !saw_last_exit; ++i) {
    auto batch = source->next();
    if (!batch) {
      ADD_FAILURE() << batch.error();
      break;
    }
    for (const auto& a : *batch) {
      lost = lost || a.kind == ProcessActivity::Kind::kLost;
      saw_last_exit = saw_last_exit || (a.kind == ProcessActivity::Kind::kExit &&
                                        a.pid == static_cast<std::uint32_t>(last));
    }
  }
  done = true;
  keep_busy.join();
  EXPECT_TRUE(saw_last_exit);
  EXPECT_FALSE(lost);
}

}  // namespace
