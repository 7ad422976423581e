// The engine's allocator gives freed memory back to the system from a thread of its own, in the
// app and in every web process. Once woken it runs every 100 ms until it finds nothing to return
// for 10 s, and memory freed anew wakes it, so the page's small periodic work (the 1.5 s refresh of
// each pane's process) keeps it running at idle: together about a fifth of the whole app's idle
// CPU over its three processes. Every three seconds returns the same memory, a little later: each
// pass after the refresh's garbage hands back a few pages, and giving a page back costs the web
// process's threads a flush of their address caches across the machine's cores. And the
// collection the page's extension runs when the app says a page has gone quiet after much work.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>

namespace ot::platform {

inline constexpr double kEngineScavengerDefaultMs = 100.0;
inline constexpr double kEngineScavengerPeriodMs = 3000.0;

// The period is a variable of the engine's allocator that it reads before each sleep; it is
// changed only when it holds the known default, so another engine build is left as it is.
// True when changed.
inline bool slow_engine_scavenger() {
  auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
  if (period == nullptr || *period != kEngineScavengerDefaultMs) return false;
  *period = kEngineScavengerPeriodMs;
  return true;
}

// A full collection of a script heap, done before this returns where the engine offers one (its
// builds export it for their own tests); else the documented hint, on which the engine decides for
// itself when to collect, and which one idle moment was not enough for.
inline void collect_engine_heap(JSContextRef context) {
  using Collect = void (*)(JSContextRef);
  static const auto now =
      reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (now) {
    now(context);
  } else {
    JSGarbageCollect(context);
  }
}

}  // namespace ot::platform
