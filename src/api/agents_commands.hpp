// The Agent Access panel's commands: reading the policy with who is connected, replacing the
// policy, and disconnecting every agent. Main thread, through the command table.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::api {

// agents_set's answer when it was given the revision of a copy that is no longer current.
inline constexpr const char* kPolicyChanged =
    "Agent Access changed while you were editing it (an agent was approved or blocked).";

// {"settings", "connected", "socket", "mcp", "revision"}: "revision" names this copy of the
// policy for agents_set.
std::expected<nlohmann::json, std::string> agents_get(const ipc::Call& call);
// "settings", and optionally "revision" from agents_get: then the policy is replaced only when
// it hasn't changed since that copy.
std::expected<nlohmann::json, std::string> agents_set(const ipc::Call& call);
std::expected<nlohmann::json, std::string> agents_disconnect(const ipc::Call& call);

}  // namespace ot::api
