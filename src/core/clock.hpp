// Wall-clock time as the state files and the names of kept copies record it.
// Any thread, any caller; no state.
#pragma once

#include <cstdint>

namespace ot::core {

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t now_ms();

}  // namespace ot::core
