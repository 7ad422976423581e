// Waiting, once per terminal and process, until a terminal's shell can take typed input. Blocks
// the calling thread (an agent connection's, or the Claude Code resume thread) for at most 10 s.
#pragma once

#include <cstdint>

#include "platform/shell.hpp"

namespace ot::api {

class ApiState;

// Returns once the shell printed its first prompt's end record, produced over 512 KiB, went
// quiet for half a second after 3 s, or 10 s passed; at once for a terminal already waited for
// or one that is gone.
void wait_ready(shell::App& app, ApiState& api, std::uint32_t terminal);

}  // namespace ot::api
