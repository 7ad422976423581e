// Starting the windowed application from one of its helper modes. Used by the MCP bridge on its
// only thread.
#pragma once

namespace ot::platform {

// Starts this same program with no arguments, detached from the caller (its own session, the
// standard streams on the null device, none of the caller's OMBREL_* variables), and returns once
// it is on its way. Failures are silent: the caller goes on waiting for the application.
void start_this_program_detached();

}  // namespace ot::platform
