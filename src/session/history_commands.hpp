// The page's Recent commands: the listing, taking, forgetting and recording closes, and the
// Claude Code resume plan and typing. Main thread (the dispatcher's), taking History's lock
// inside each operation.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::session {

std::expected<nlohmann::json, std::string> history_list(const ipc::Call& call);
std::expected<nlohmann::json, std::string> history_take_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> history_forget_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> history_closed(const ipc::Call& call);
std::expected<nlohmann::json, std::string> history_terminal_closed(const ipc::Call& call);
std::expected<nlohmann::json, std::string> history_claude_plan(const ipc::Call& call);
std::expected<nlohmann::json, std::string> history_resume_in(const ipc::Call& call);

}  // namespace ot::session
