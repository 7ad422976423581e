// The page's command-log commands: cmdlog_label (names for a terminal's rows), cmdlog_query
// (the Commands tab's listing), cmdlog_rev (the revision it polls) and cmdlog_status (the
// commands that couldn't be recorded, for Options). Main thread, through the dispatcher's table;
// each needs the `CommandLog` state.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::cmdlog {

std::expected<nlohmann::json, std::string> cmdlog_label(const ipc::Call& call);
std::expected<nlohmann::json, std::string> cmdlog_query(const ipc::Call& call);
std::expected<nlohmann::json, std::string> cmdlog_rev(const ipc::Call& call);
// {"lost": how many commands couldn't be recorded, "reason": the latest why, or null}.
std::expected<nlohmann::json, std::string> cmdlog_status(const ipc::Call& call);

}  // namespace ot::cmdlog
