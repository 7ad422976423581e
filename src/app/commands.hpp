// The table of the page's IPC commands: one row per command, with its handler in the owning
// module. Read-only after start; any thread.
#pragma once

#include <span>

#include "ipc/dispatch.hpp"

namespace ot::app {

std::span<const ipc::Command> command_table();

}  // namespace ot::app
