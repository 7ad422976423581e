// The page's terminal commands: pty_spawn, pty_write, pty_kill, pty_resize, and for a reloaded
// page pty_attachable and pty_attach, on the main thread; pty_busy, pty_busy_all and pty_info as
// tasks whose work runs on the blocking pool. Rows of the command table; the dispatcher calls them.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "terminals/pty_spawn.hpp"

namespace ot::terminals {

// The shared objects a terminal's start uses, as registered in the application's state.
TerminalServices terminal_services(shell::App& app, std::shared_ptr<Ptys> ptys);

std::expected<nlohmann::json, std::string> pty_spawn_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_write_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_kill_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_resize_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_attachable_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_attach_command(const ipc::Call& call);

std::expected<nlohmann::json, std::string> pty_busy_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_busy_all_command(const ipc::Call& call);
std::expected<nlohmann::json, std::string> pty_info_command(const ipc::Call& call);

std::expected<nlohmann::json, std::string> shell_info_command(const ipc::Call& call);

}  // namespace ot::terminals
