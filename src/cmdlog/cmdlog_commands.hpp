// The page's command-log commands: cmdlog_label (names for a terminal's rows), cmdlog_query
// (the Commands tab's listing) and cmdlog_rev (the revision it polls). Main thread, through the
// dispatcher's table; each needs the `CommandLog` state.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::cmdlog {

std::expected<nlohmann::json, std::string> cmdlog_label(const ipc::Call& call);
std::expected<nlohmann::json, std::string> cmdlog_query(const ipc::Call& call);
std::expected<nlohmann::json, std::string> cmdlog_rev(const ipc::Call& call);

}  // namespace ot::cmdlog
