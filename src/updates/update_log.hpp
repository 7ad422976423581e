// The update log: the version list fetched beside the feed, the log grouped against the running
// version, the once-per-run what's-new answer and the version history's address. Fetches block
// on the network: worker threads only. Callers: the update checks and the update-log commands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "updates/updates_state.hpp"

namespace ot::updates {

inline constexpr std::uint64_t kMaxVersionListBytes = 1024 * 1024;

// Refreshes the release cache from the version list (and offered, when given); answers the
// source word: "releases", "latest" or "local". Failures are logged, never returned.
std::string fetch_version_list(Updates& updates, const std::optional<Release>& offered);

// The UpdateLog object, without the what's-new version.
nlohmann::json update_log_value(Updates& updates, const std::optional<std::string>& from);

// The log once after the installed version changed, else null; stores update_seen_version.
nlohmann::json whats_new(shell::App& app, Updates& updates);

// The version history page: the feed's folder, or the update host's root.
std::string version_history_address(const Updates& updates);

}  // namespace ot::updates
