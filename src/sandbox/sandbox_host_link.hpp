// Joins the light sandbox to the terminals: the `terminals::SandboxHost` the set-up registers,
// which prepares a start and names the program that walls the shell in (this executable in its
// sandbox-exec mode). Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "terminals/terminal_hooks.hpp"

namespace ot::sandbox {

// The flag that starts this program's sandbox-exec mode.
inline constexpr const char* kSandboxExecFlag = "--sandbox-exec";

// launcher: the program started with the flag; none for this program's own executable.
std::shared_ptr<terminals::SandboxHost> sandbox_host(
    std::optional<std::string> launcher = std::nullopt);

}  // namespace ot::sandbox
