/*
 * Checks random data, threads with a chosen stack size, and error reporting by their observable
 * effects. Random output is judged by its length, alphabet and lack of repeats, since its values
 * cannot be predicted. The stack test asks the new thread for its own attributes, and the report
 * test captures standard error while several threads write to it.
 */
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "core/report.hpp"
#include "platform/random.hpp"
#include "platform/thread.hpp"
#include "support/test_support.hpp"

namespace {

TEST(RandomHex, GivesTwoLowerCaseHexDigitsPerByteAndNeverRepeats) {
  EXPECT_EQ(ot::core::random_hex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string hex = ot::core::random_hex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomBytes, FillsLargeBuffersCompletely) {
  // Above 256 bytes getrandom may answer short; every byte must still be filled. Two buffers
  // that agree on many positions would mean parts were left as they were.
  std::vector<std::byte> a(1 << 20, std::byte{0}), b(1 << 20, std::byte{0});
  ASSERT_TRUE(ot::platform::random_bytes(a));
  ASSERT_TRUE(ot::platform::random_bytes(b));
  std::size_t same = 0;
  // Each comparison adds 0 or 1. For 1048576 bytes chance gives about 4096 matches and the limit
  // is 8192, so a longer stretch left at zero in both buffers fails.
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  EXPECT_LT(same, a.size() / 128);  // about 1/256 agree by chance
}

TEST(ThreadWithStack, RunsOnANewThreadWithTheRequestedStack) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::size_t stack = 0;
  std::thread::id ran_on;
  // The locals are read straight after this call with no join here, so the test relies on the call
  // returning only once the function has finished.
  auto started = ot::platform::run_on_thread_with_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    // If the attributes can't be read, stack stays 0 and the size check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, kStack);
}

TEST(ThreadWithStack, ImpossibleStacksAreErrorsAndTheFunctionDoesNotRun) {
  // One byte is below the smallest stack pthreads accept, and 2^62 bytes is more than can be
  // mapped, so both ends of the range are covered.
  for (std::size_t stack : {std::size_t{1}, std::size_t{1} << 62}) {
    bool ran = false;
    auto started = ot::platform::run_on_thread_with_stack(stack, [&] { ran = true; });
    ASSERT_FALSE(started) << stack;
    EXPECT_FALSE(started.error().empty());
    EXPECT_FALSE(ran);
  }
}

TEST(Report, NamesTheAreaAndKeepsLinesFromThreadsWhole) {
  ot::test::TempDir dir;
  ot::test::StderrCapture capture(dir / "stderr.txt");
  ot::core::report("api", "control API unavailable");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Every thread repeats a letter of its own, so a line mixed from two threads shows up as a
      // wrong length or a second letter.
      const std::string line(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) ot::core::report_line(line);
    });
  }
  for (auto& t : threads) t.join();
  // The capture is finished only after all threads are joined, so it holds all 8 * 200 = 1600
  // lines.
  std::istringstream text(capture.finish());
  std::string first;
  std::getline(text, first);
  EXPECT_EQ(first, "api: control API unavailable");
  int lines = 0;
  for (std::string line; std::getline(text, line); ++lines) {
    ASSERT_EQ(line.size(), 200u) << "line " << lines;
    ASSERT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "line " << lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
