// The menu bar built from the command table, the menu-event hook that every menu choice passes
// through, and the `cmd` event that hands a command to one window's page. Main thread.
// Callers: the shell's menu-builder and menu-event hooks, the app commands, the pane menu.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keys/command_table.hpp"
#include "keys/keys_state.hpp"
#include "platform/menu.hpp"
#include "platform/platform_name.hpp"
#include "platform/shell.hpp"

namespace ot::app {

// The menu bar for a table and an accelerator map as a system (by its platform name: "mac",
// "linux") shows it: one submenu per menu, in order; tokens that name no command (and unknown "@"
// tokens) leave no item, nor do the Mac's Hide Others and Show All elsewhere than on a Mac.
menu::Menu menu_bar_from(const keys::Table& table, const keys::AcceleratorMap& accelerators,
                         std::string_view platform = platform::kPlatformName);

// The shell's menu builder: makes the Keys state first when the set-up hasn't yet.
std::optional<menu::Menu> build_menu_bar(shell::App& app);

// The shell's menu-event hook, for the menu bar and the pane menu alike. window_label is the
// window whose menu was used (empty when none); it stands in for the focused window when the
// window manager reports no focus at all.
void on_menu_event(shell::App& app, const std::string& window_label, const std::string& id);

// The event `cmd` with the command id, to the window with that label.
std::expected<void, std::string> send_cmd(shell::App& app, const std::string& window_label,
                                          const std::string& id);

// The focused window; none when no window has the focus.
std::shared_ptr<shell::Window> focused_window(shell::App& app);

}  // namespace ot::app
