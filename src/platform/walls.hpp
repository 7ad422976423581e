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

// Whether bubblewrap is there to start: an executable file at kBubblewrap.
bool bubblewrap_installed();

sandbox::HostFacts host_facts();

// Where xdg-dbus-proxy is expected (Debian's xdg-dbus-proxy package).
inline constexpr const char* kBusProxy = "/usr/bin/xdg-dbus-proxy";

// The arguments bubblewrap reads before the command. `data_fd` gives a readable descriptor
// with the given bytes for the files the plan lays over others; `bus_proxy` the socket of a
// filtered session bus, or none when there is none (the bus is then hidden).
std::vector<std::string> bubblewrap_options(
    const sandbox::MountPlan& plan, const std::function<int(std::string_view)>& data_fd,
    const std::function<std::optional<std::string>()>& bus_proxy);

// Replaces this process with the walled command; on return, the reason it could not.
std::string exec_walled(const sandbox::MountPlan& plan, const std::vector<std::string>& command);

}  // namespace ot::platform
