/*
 * Reads the system clock, so a later call can return less if it is set back.
 */
#include "core/clock.hpp"

#include <chrono>

namespace ot::core {

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Cast unclamped, -1 would become 18446744073709551615.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace ot::core
