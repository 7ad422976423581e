// The Recent methods for agents: listing what the person closed, and reopening one closed
// session, the last set or recent Claude Code conversations, with the resume commands typed
// into the reopened terminals. Agent connection threads only; blocks for the person and pages.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "api/agent_connection.hpp"
#include "api/api_state.hpp"

namespace ot::api {

std::expected<nlohmann::json, std::string> list_recent_sessions(ApiState& state,
                                                                const nlohmann::json& params);

// reopen_session and resume_claude_sessions.
std::expected<nlohmann::json, std::string> reopen_for_agent(ApiState& state, const AgentConn& agent,
                                                            const std::string& method,
                                                            const nlohmann::json& params);

// Hours as their shortest decimal form: 48, 1.5.
std::string shortest_hours(double hours);

}  // namespace ot::api
