// The resume plan of remembered Claude Code conversations: which to resume, grouped by sandbox
// into tabs of tiled panes, and which were skipped and why. Any thread; Recent is only read.
// Callers: the history_claude_plan command and the agent API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/history.hpp"

namespace ot::session {

// {tabs, skipped}.
nlohmann::json claude_plan(History& history, bool separate,
                           const std::optional<std::vector<std::string>>& ids, bool sandbox_only,
                           double since_hours);

// Panes tiled in halves, alternating directions from dir ("row" or "col").
nlohmann::json layout_tree(const std::vector<nlohmann::json>& panes, const std::string& dir);

// The last component of path, "/" when nothing is left.
std::string folder_name(const std::string& path);

}  // namespace ot::session
