// Joins two connected stream sockets: bytes copied both ways, each direction on its own plain
// thread, half-closes passed on. Used by the VM runner's relay; any thread may start one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ot::platform {

// Copies a to b and b to a until both directions have ended (end of stream, or a failed read or
// write), then calls done once, on whichever copy thread ended last. Each direction, when it
// stops, shuts down its destination for writing and its source for reading, so a peer's
// half-close reaches the other side as one. The descriptors stay open: done closes them.
void pump_streams(int a, int b, std::function<void()> done);

// Replaces the process image with program and args (args[0] included). Answers only on failure,
// with the system's text.
std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args);
// The same, with this process's own executable as the program.
std::string exec_self(const std::vector<std::string>& args);

}  // namespace ot::platform
