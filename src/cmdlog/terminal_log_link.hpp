// Joins the command log to the terminals: the `terminals::TerminalLog` the set-up registers
// beside `CommandLog`, so every terminal's start, output and end reach the command log. Called
// by pty_spawn on the main thread and by each terminal's reader thread.
#pragma once

#include <memory>

#include "cmdlog/command_log.hpp"
#include "terminals/terminal_hooks.hpp"

namespace ot::cmdlog {

std::shared_ptr<terminals::TerminalLog> terminal_log_link(std::shared_ptr<CommandLog> log);

}  // namespace ot::cmdlog
