// The page's permissions commands: permissions_startup and permissions_status (blocking pool:
// tools, probes and the wait after the query), permissions_open, permissions_dismissed and
// permissions_dismiss (main thread). Handlers for the dispatcher's table; the application hands in
// what lives above this module.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "permissions/permission_checks.hpp"
#include "platform/shell.hpp"

namespace ot::permissions {

// What the audit log and the updater provide, handed in by the application.
struct PermissionLinks {
  // The collector status object; unset: {"choice": "default"}.
  std::function<nlohmann::json(shell::App&)> collector_status;
  // Opens the system's Login Items settings; unset: nothing happens.
  std::function<void(shell::App&)> open_login_items;
  // The executable whose build id counts; unset: the one saved at start.
  std::function<std::optional<std::filesystem::path>()> executable;
  // Whether the sandbox tool is installed; unset: the sources' own answer.
  std::function<bool()> sandbox_tool;
};

// The checks' sources for this run: fixture facts in a self-test run, else this machine's; the
// Full Disk Access row only while the audit collector choice is the helper (and only where it
// means something, see has_privacy_permissions).
CheckSources check_sources(shell::App& app, const PermissionLinks& links);

// The build id of the executable the links name.
std::string current_build_id(const PermissionLinks& links);

// {show, new_build, dismissed, checks}; records the build first on a new build, after sending
// the probe query where the system has privacy permissions. Blocking.
std::expected<nlohmann::json, std::string> permissions_startup_blocking(
    shell::App& app, const PermissionLinks& links);

// {show: false} in a self-test run and for every call after the first in the process.
std::expected<nlohmann::json, std::string> permissions_startup(const ipc::Call& call,
                                                               const PermissionLinks& links);
std::expected<nlohmann::json, std::string> permissions_status(const ipc::Call& call,
                                                              const PermissionLinks& links);
std::expected<nlohmann::json, std::string> permissions_open(const ipc::Call& call,
                                                            const PermissionLinks& links);
std::expected<nlohmann::json, std::string> permissions_dismissed(const ipc::Call& call,
                                                                 const PermissionLinks& links);
std::expected<nlohmann::json, std::string> permissions_dismiss(const ipc::Call& call,
                                                               const PermissionLinks& links);

}  // namespace ot::permissions
