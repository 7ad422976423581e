// Children this process holds without having started them: what an earlier program image left
// behind before it exec'd into this one (after an update's relaunch, the old version's web
// engine processes). Called once at start, on the main thread, before anything is spawned.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ot::platform {

// The children of this process as /proc shows them now. Before this process has started any,
// they are all inherited.
std::vector<pid_t> current_children();

// Reaps each of pids, and only those, as it ends, on a plain thread of its own: a child started
// later is still there for whoever waits for it.
void reap_children(const std::vector<pid_t>& pids);

// reap_children(current_children()); nothing when there are none.
void reap_inherited_children();

}  // namespace ot::platform
