// The `auditor` thread's upkeep: registers the daemon at start when the helper is chosen, reads
// its registration every 2 s (refreshing the cached status), notes an earlier manual install,
// and once per process re-registers a daemon that stays on an outdated version. Runs on its own
// thread, started by the post-terms start-up; tests drive it with their own clock and sleep.
#pragma once

#include <chrono>
#include <functional>

#include "audit/audit_helper.hpp"

namespace ot::audit {

struct UpkeepHooks {
  // Waits the given time (the thread's only waits).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Checked before every poll; the real thread never stops.
  std::function<bool()> keep_going = [] { return true; };
};

void auditor_upkeep(Auditor& auditor, const Audit& audit, settings::Settings& settings,
                    const UpkeepHooks& hooks);

}  // namespace ot::audit
