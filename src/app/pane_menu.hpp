// The context menu of a terminal pane: built afresh from the page's three facts on every
// right-click and shown at the pointer; the choice comes back through the menu-event hook.
// Main thread. Callers: the IPC dispatcher's table.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "platform/menu.hpp"

namespace ot::app {

struct PaneFacts {
  bool selection = false;  // the pane's terminal has a selection
  bool multi = false;      // its session holds more than one terminal
  bool zoomed = false;     // its session has a zoomed terminal
};

// One command item, its accelerator as this system writes keys: with fixed, the first of the
// command's fixed bindings, else the first of its current bindings that a menu can show (none
// without a Keys state or such a command).
menu::Item command_menu_item(shell::App& app, const std::string& id, const std::string& title,
                             bool enabled, bool fixed = false);

menu::Menu pane_menu_for(shell::App& app, const PaneFacts& facts);

// IPC pane_menu {selection, multi, zoomed}: null once shown (built only, in self-test runs).
std::expected<nlohmann::json, std::string> pane_menu(const ipc::Call& call);

}  // namespace ot::app
