// Whether this process shares the machine's own network and pid namespaces. The audit helper
// asks once as it starts: the process connector and the packet capture see only their own
// namespace. Any thread.
#pragma once

#include <optional>

namespace ot::platform {

struct OwnNamespaces {
  // None when it can't be told (a kernel without fixed numbers for its first namespaces, seen
  // from inside another pid namespace).
  std::optional<bool> initial_net;
  std::optional<bool> initial_pid;
};

OwnNamespaces own_namespaces();

}  // namespace ot::platform
