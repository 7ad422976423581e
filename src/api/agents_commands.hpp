// The Agent Access panel's commands: reading the policy with who is connected, replacing the
// policy, and disconnecting every agent. Main thread, through the command table.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::api {

std::expected<nlohmann::json, std::string> agents_get(const ipc::Call& call);
std::expected<nlohmann::json, std::string> agents_set(const ipc::Call& call);
std::expected<nlohmann::json, std::string> agents_disconnect(const ipc::Call& call);

}  // namespace ot::api
