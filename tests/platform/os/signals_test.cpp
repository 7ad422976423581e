// Where a self-test run sends WebKit's collector signal before WebKit starts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/signals.hpp"

// Each half sets up the process environment itself: with the variable unset, the call must choose
// a number in the real-time range; with 40 already there, it must change nothing.
TEST(Signals, WebKitLeavesUser1ToTheRunUnlessTheEnvironmentChose) {
  ::unsetenv("JSC_SIGNAL_FOR_GC");
  ot::platform::keep_webkit_off_user1();
  const char* chosen = std::getenv("JSC_SIGNAL_FOR_GC");
  ASSERT_NE(chosen, nullptr);
  const int number = std::stoi(chosen);
  EXPECT_NE(number, SIGUSR1);
  EXPECT_GE(number, SIGRTMIN);
  EXPECT_LE(number, SIGRTMAX);

  ::setenv("JSC_SIGNAL_FOR_GC", "40", 1);
  // A second call must not overwrite a set value.
  ot::platform::keep_webkit_off_user1();
  EXPECT_STREQ(std::getenv("JSC_SIGNAL_FOR_GC"), "40");
  ::unsetenv("JSC_SIGNAL_FOR_GC");
}
