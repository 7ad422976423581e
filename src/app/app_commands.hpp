// The commands the core carries out itself (new window, full screen, show, disconnect agents,
// hide, quit), from the menu bar, from system-wide hot keys and from the page's app_command.
// Main thread; run_app_command may also be called from the signal thread for quit.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::app {

// True when the id was taken: carried out, or swallowed while the terms are pending. False when
// it isn't a command the core carries out. window is the calling window, or none.
bool run_app_command(shell::App& app, const std::string& id,
                     const std::shared_ptr<shell::Window>& window);

// What a launch of the running application asks for (the newWindow hot key, a second start):
// show the application and open a new window; before the terms are accepted only bring the terms
// window forward. True when a window shows. Main thread.
bool open_window_for_launch(shell::App& app);

// The handler of a system-wide hot key bound to the command id; only a press acts.
void on_global_shortcut(const std::string& id, shell::App& app, bool pressed);

// Outside self-test runs, hands the desktop's hot-key facility with on_global_shortcut to the key
// bindings before they are set up; without one, says so once on standard error. Main thread,
// after the application is built.
void install_global_hotkeys(shell::App& app);

// IPC app_command {id}: null, or "<id> isn't a command the app carries out".
std::expected<nlohmann::json, std::string> app_command(const ipc::Call& call);

}  // namespace ot::app
