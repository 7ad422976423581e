/*
 * Checks thread names against the kernel's own record, the comm file of each task under
 * /proc/self/task. One test names a fresh thread from inside and reads the name back there; the
 * other starts a named thread and looks for it from outside while a promise holds it alive.
 */
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread.hpp"

namespace {

std::string comm_of_task(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadName, LongNamesAreCutTo15BytesWithoutSplittingACharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"api-accept", "api-accept"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xy", "sixteen-bytes-x"},
      // "é" takes bytes 15 and 16: it goes whole.
      {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},
      {"", ""},
  };
  for (const auto& [given, shown] : cases) {
    std::string seen;
    // A thread of its own keeps the test runner's name unchanged; the join completes the write to
    // seen before the comparison.
    std::thread([&, given = given] {
      ot::platform::set_current_thread_name(given);
      seen = comm_of_task(::gettid());
    }).join();
    EXPECT_EQ(seen, shown) << given;
  }
}

TEST(ThreadName, StartedThreadIsListedByItsNameWhenTheCallReturnsAndRunsItsWork) {
  std::promise<pid_t> tid;
  std::promise<void> finish;
  auto finished = finish.get_future().share();
  auto started = ot::platform::start_named_thread("ot-test-named", [&, finished] {
    tid.set_value(::gettid());
    // The /proc entry goes when the thread ends, so it stays until both lookups are done.
    finished.wait_for(std::chrono::seconds(10));
  });
  ASSERT_TRUE(started) << started.error();

  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Scanned before waiting for tid: the name must be there even if the work hasn't begun.
    listed = listed || comm_of_task(std::stoi(task.path().filename())) == "ot-test-named";
  }
  EXPECT_TRUE(listed);

  auto tid_future = tid.get_future();
  ASSERT_EQ(tid_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(comm_of_task(tid_future.get()), "ot-test-named");
  finish.set_value();
}

}  // namespace
