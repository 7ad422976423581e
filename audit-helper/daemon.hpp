// Daemon mode's own work: clearing away an earlier manual install and the `watch` thread that
// ends the process when another user is at the console or the program file was replaced (the
// service manager then starts it again). Main thread, then the detached `watch` thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audit-helper/helper_main.hpp"

namespace ot::audit_helper {

// Stops the earlier install's service and removes its files; answers the paths removed.
std::vector<std::filesystem::path> remove_legacy_install(const HelperParams& params);

// Notes the program file as it is now and starts the detached `watch` thread.
void start_watch(std::uint32_t served_uid, const HelperParams& params);

}  // namespace ot::audit_helper
