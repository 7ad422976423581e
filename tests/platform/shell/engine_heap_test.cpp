// The allocator's pace: this engine build holds the known default, the app's setting takes it, and
// a value the app doesn't know (another engine build) is left as it is.
#include "platform/engine_heap.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace ot::platform {
namespace {

TEST(EngineHeap, SlowsTheScavengerOnlyFromItsKnownDefault) {
  // The library the app and its web processes load; the test binary may not have needed it yet.
  ASSERT_NE(dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
  ASSERT_NE(period, nullptr) << "this engine build has no scavenger period to set";
  ASSERT_EQ(*period, kEngineScavengerDefaultMs) << "this engine build has another default";

  EXPECT_TRUE(slow_engine_scavenger());
  EXPECT_EQ(*period, kEngineScavengerPeriodMs);
  EXPECT_FALSE(slow_engine_scavenger());
  EXPECT_EQ(*period, kEngineScavengerPeriodMs);

  *period = 42.0;
  EXPECT_FALSE(slow_engine_scavenger());
  EXPECT_EQ(*period, 42.0);
  *period = kEngineScavengerDefaultMs;
}

}  // namespace
}  // namespace ot::platform
