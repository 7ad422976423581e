// Typing into terminals for agents: the choice of terminal (never the agent's own), the mode
// and approval guard with its agent-activity tag, and send_input, run_command and read_terminal.
// Agent connection threads only; run_command blocks for up to its time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "api/agent_connection.hpp"
#include "api/api_state.hpp"
#include "terminals/ptys.hpp"

namespace ot::api {

enum class TypingMethod { SendInput, RunCommand };

// The terminal the agent named, or a helper next to its own terminal (opened when needed).
std::expected<std::uint32_t, std::string> target_terminal(ApiState& state, const AgentConn& agent,
                                                          const nlohmann::json& params,
                                                          TypingMethod method);

// The agent's mode applied to typing `action` into a terminal, the person asked in ask mode,
// and the terminal's pane tagged; the terminal's record.
std::expected<terminals::PtyRecord, std::string> approve_typing(ApiState& state,
                                                                const AgentConn& agent,
                                                                std::uint32_t terminal,
                                                                const std::string& action);

// Sends agent-activity {terminal, client, action} to a window; a failure is ignored.
void emit_agent_activity(ApiState& state, const std::string& window, nlohmann::json payload);

std::expected<nlohmann::json, std::string> send_input(ApiState& state, const AgentConn& agent,
                                                      const nlohmann::json& params);
std::expected<nlohmann::json, std::string> run_command(ApiState& state, const AgentConn& agent,
                                                       const nlohmann::json& params);
std::expected<nlohmann::json, std::string> read_terminal(ApiState& state,
                                                         const nlohmann::json& params);

}  // namespace ot::api
