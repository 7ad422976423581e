// The sandbox-exec mode of the program (--sandbox-exec -p <profile> <program> <args…>): reads
// the profile, plans the walls from it and the host's facts, and becomes the walled program.
// Runs alone in its process, before any toolkit; a terminal's child is the only caller.
#pragma once

#include <span>
#include <string>

namespace ot::sandbox {

// The arguments after the mode's flag. Returns only when the program could not be started
// walled: the reason is on standard error and the answer is the exit code.
int sandbox_exec(std::span<const std::string> args);

}  // namespace ot::sandbox
