// The C heap's thresholds for the app process. glibc serves a block of 128 KiB or more from a
// mapping of its own, unmapped when freed, but raises that threshold to the largest such block
// freed so far (up to 32 MiB) and its threshold for trimming a heap's top to twice that. After a
// terminal's contents save (megabytes of text, parsed on a worker thread) the worker threads' heaps
// kept 30 MiB free at their tops for good: a free trims nothing below the raised threshold, and
// malloc_trim trims only the main thread's heap's top. Fixed thresholds keep a block of a MiB or
// more in a mapping of its own and trim any heap's top past 4 MiB; a flood's chunks, a few hundred
// KiB each, still come from the heaps.
#pragma once

#include <malloc.h>

namespace ot::platform {

inline constexpr int kOwnMappingBytes = 1 << 20;
inline constexpr int kTrimTopBytes = 4 << 20;

inline void bound_c_heap() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimTopBytes);
}

}  // namespace ot::platform
