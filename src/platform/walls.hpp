// The Linux walls of a light sandbox: the host's facts a mount plan needs, and carrying a plan
// out by starting the program under bubblewrap, every capability dropped, in pid, IPC (and,
// offline, network) namespaces of its own. Called once by the sandbox-exec mode, on its only
// thread.
#pragma once

#include <string>
#include <vector>

#include "sandbox/mount_plan.hpp"

namespace ot::platform {

// Where bubblewrap is expected (Debian's bubblewrap package).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";

sandbox::HostFacts host_facts();

// The arguments bubblewrap reads before the command. `data_fd` gives a readable descriptor
// with the given bytes for the files the plan lays over others.
std::vector<std::string> bubblewrap_options(const sandbox::MountPlan& plan,
                                            const std::function<int(std::string_view)>& data_fd);

// Replaces this process with the walled command; on return, the reason it could not.
std::string exec_walled(const sandbox::MountPlan& plan, const std::vector<std::string>& command);

}  // namespace ot::platform
