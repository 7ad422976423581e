// The methods an agent calls after hello: the dispatcher over the method table, the core's own
// answers (status, list_sessions) and the page methods with their mode checks, approvals and
// forwarding. Runs on an agent connection's thread; blocks it while a page or the person answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/agent_connection.hpp"
#include "api/api_state.hpp"

namespace ot::api {

inline constexpr std::chrono::seconds kListTimeout{5};
inline constexpr std::chrono::seconds kForwardTimeout{20};
inline constexpr const char* kApiEvent = "api";
inline constexpr const char* kPersonDenied = "The person denied this action in Ombrel Terminal.";

struct HomeTerminal {
  std::string window;
  std::uint32_t terminal = 0;
};

// The agent's home terminal while that terminal still runs.
std::optional<HomeTerminal> live_home_terminal(ApiState& state, const AgentConn& agent);

// Answers one request; "unknown method: <name>" for a name outside the table (case matters).
std::expected<nlohmann::json, std::string> dispatch_agent_method(ApiState& state,
                                                                 const AgentConn& agent,
                                                                 const std::string& method,
                                                                 const nlohmann::json& params);

// create_terminal's params completed: the session and window from a named terminal or the
// agent's own session, and keep_focus set only for a split of the agent's own session.
std::expected<nlohmann::json, std::string> fill_create_terminal(ApiState& state,
                                                                const AgentConn& agent,
                                                                nlohmann::json params);

// The window label and session number that hold a terminal, as its page lists them.
std::optional<std::pair<std::string, std::int64_t>> terminal_session(ApiState& state,
                                                                     std::uint32_t terminal);

// create_session's params as a sandbox-only agent may send them on: a sandbox required and
// tightened. vm_exists tells whether a VM id names an existing VM.
std::expected<nlohmann::json, std::string> wall_create_session(
    const std::string& client, nlohmann::json params,
    const std::function<bool(const std::string&)>& vm_exists);

// Asks the person to allow `action` in a window (none: the one ask_page picks); the refusal or
// the request's failure as the error.
std::expected<void, std::string> ask_person(ApiState& state, const AgentConn& agent,
                                            const std::optional<std::string>& window,
                                            nlohmann::json payload);

// A page method sent to one window with the agent's name and mode; the page's result or error.
std::expected<nlohmann::json, std::string> forward_to_page(ApiState& state, const AgentConn& agent,
                                                           const std::optional<std::string>& window,
                                                           const std::string& method,
                                                           nlohmann::json params,
                                                           std::chrono::milliseconds timeout);

// Brings the window with that label to the front when it is open.
void raise_window(ApiState& state, const std::string& label);

}  // namespace ot::api
