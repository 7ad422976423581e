// Waiting, once per terminal and process, until a terminal's shell can take typed input. Blocks
// the calling thread (an agent connection's, or the Claude Code resume thread) for at most 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/shell.hpp"

namespace ot::api {

class ApiState;

// Returns once the shell printed its first prompt's end record, produced over 512 KiB, went
// quiet for half a second after 3 s, or 10 s passed; at once for a terminal already waited for
// or one that is gone.
void wait_ready(shell::App& app, ApiState& api, std::uint32_t terminal);

// The wait itself, on any clock: probe tells whether the first end record was seen and the
// terminal's total output so far; sleep waits one poll.
struct ReadyProbe {
  bool found = false;
  std::uint64_t total = 0;
};
void wait_until_ready(const std::function<ReadyProbe()>& probe,
                      const std::function<std::chrono::steady_clock::time_point()>& now,
                      const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace ot::api
