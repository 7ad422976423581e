// Process-wide switches of the program's entry: the broken-pipe signal and leaving at once.
// Main thread, at start and at the very end.
#pragma once

namespace ot::platform {

// A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
void ignore_broken_pipe();

// Flushes standard output and error and ends the process with the code, running no static
// destructors (toolkit objects may still be alive on other threads).
[[noreturn]] void exit_now(int code);

}  // namespace ot::platform
