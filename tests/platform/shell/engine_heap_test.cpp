// The allocator's pace: this engine build holds the known default, the app's setting takes it, and
// a value the app doesn't know (another engine build) is left as it is. A collection asked for
// frees what a script let go of at once.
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

JSValueRef run(JSGlobalContextRef context, const char* code) {
  JSStringRef text = JSStringCreateWithUTF8CString(code);
  JSValueRef exception = nullptr;
  JSValueRef value = JSEvaluateScript(context, text, nullptr, nullptr, 1, &exception);
  JSStringRelease(text);
  EXPECT_EQ(exception, nullptr) << code;
  return value;
}

TEST(EngineHeap, ACollectionFreesWhatAScriptLetGoOf) {
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  // Lines that outlive the collections their making and later work set off, then are let go of:
  // nothing runs the engine's timers here, so only a full collection can free them.
  run(context,
      "var lines = Array.from({ length: 200000 }, (_, i) => `line ${i}`);"
      "var ref = new WeakRef(lines);");
  run(context, "for (let i = 0; i < 20; i++) Array.from({ length: 100000 }, (_, j) => ({ j }));");
  run(context, "lines = null;");
  EXPECT_TRUE(JSValueToBoolean(context, run(context, "ref.deref() !== undefined")));

  collect_engine_heap(context);
  EXPECT_TRUE(JSValueToBoolean(context, run(context, "ref.deref() === undefined")));
  JSGlobalContextRelease(context);
}

}  // namespace
}  // namespace ot::platform
