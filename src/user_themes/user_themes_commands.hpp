// The page's commands for the person's themes, the set-up that loads them, and the watcher
// thread that reloads them and tells every window. Commands run on the main thread; the
// watcher is the thread named user-themes. Callers: the set-up and the IPC command table.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "user_themes/themes_folder.hpp"

namespace ot::user_themes {

inline constexpr std::chrono::milliseconds kWatchPeriod{750};

// Finds and seeds the folder, loads it, makes the state available and starts the watcher.
void setup_user_themes(shell::App& app);

std::expected<nlohmann::json, std::string> user_themes_list(const ipc::Call& call);
std::expected<nlohmann::json, std::string> user_themes_open(const ipc::Call& call);
std::expected<nlohmann::json, std::string> user_themes_smoke(const ipc::Call& call);

// The self-test hook without the dispatcher.
std::expected<nlohmann::json, std::string> user_themes_smoke_in(UserThemes& themes,
                                                                const std::string& op,
                                                                const std::string& folder,
                                                                const std::string& text);

}  // namespace ot::user_themes
