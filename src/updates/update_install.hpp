// Downloading the pending update with progress events, and installing it: a dry run in
// self-test runs, else the component's install and the restart hook on a thread of its own.
// Blocking: worker threads only. Callers: the update commands.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "updates/updates_state.hpp"

namespace ot::updates {

// What the application lends the updater, registered as shared state: restart (after a
// successful install, on a plain thread of its own: save as a quit does, then relaunch) and
// open_link (the desktop's link opener, main thread).
struct UpdateHooks {
  std::function<void(shell::App&)> restart;
  std::function<void(const std::string&)> open_link;
};

// The status after the download (failures are in it).
nlohmann::json download_update(shell::App& app, Updates& updates);

// {restarting: true}, {dry_run: true, version} in self-test runs, or the error text.
std::expected<nlohmann::json, std::string> restart_with_update(shell::App& app, Updates& updates);

}  // namespace ot::updates
