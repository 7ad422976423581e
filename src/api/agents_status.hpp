// Closing every agent connection and telling the pages who is connected. Any thread: the
// Agent Access commands, the app command that disconnects all agents, and the connections.
#pragma once

#include "api/api_state.hpp"
#include "platform/shell.hpp"

namespace ot::api {

inline constexpr const char* kAgentsStatusEvent = "agents-status";

// Every connection closes at its next check; the connected list empties and the pages hear it.
void disconnect_agents(ApiState& state, shell::App& app);

// Sends {"connected": [client names]} to every window.
void emit_agents_status(const ApiState& state, shell::App& app);

}  // namespace ot::api
