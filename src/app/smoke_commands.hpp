// The self-test's own commands: smoke_report (print the report line and end the run) and
// smoke_drop (play a file drop into the calling window). Main thread; both do nothing outside
// self-test runs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::app {

// The shell's drag event and its payload for one played drop; none for an unknown kind.
std::optional<std::pair<std::string, nlohmann::json>> smoke_drop_event(
    const std::string& event, double x, double y, const std::vector<std::string>& paths);

std::expected<nlohmann::json, std::string> smoke_report(const ipc::Call& call);
std::expected<nlohmann::json, std::string> smoke_drop(const ipc::Call& call);

}  // namespace ot::app
