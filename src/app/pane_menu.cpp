// Copy and Paste are plain command items here, not the standard ones of the menu bar: the page
// decides what they copy and where they paste in a terminal.
#include "app/pane_menu.hpp"

#include "core/smoke.hpp"
#include "keys/binding.hpp"
#include "keys/keys_state.hpp"

namespace ot::app {

menu::Item command_menu_item(shell::App& app, const std::string& id, const std::string& title,
                             bool enabled, bool fixed) {
  std::string accelerator;
  if (fixed) {
    // The standard item's keys: this system's own come first in the table.
    if (const keys::Command* command = keys::find_command(id); command && !command->fixed.empty()) {
      accelerator = command->fixed.front();
    }
  } else if (auto keys = app.state().get<keys::Keys>()) {
    if (const keys::Command* command = keys::find_command(id)) {
      const keys::BindingMap bindings = keys::keys_overrides_snapshot(*keys).bindings;
      for (const std::string& binding : keys::effective_bindings(*command, bindings)) {
        if (auto shown = keys::binding_accelerator(binding)) {
          accelerator = *shown;
          break;
        }
      }
    }
  }
  return menu::Item::command(id, title, keys::shown_binding(accelerator).value_or(""), enabled);
}

menu::Menu pane_menu_for(shell::App& app, const PaneFacts& facts) {
  auto item = [&](const char* id, const char* title, bool enabled = true, bool fixed = false) {
    return command_menu_item(app, id, title, enabled, fixed);
  };
  return menu::Menu{{
      item("copy", "Copy", facts.selection, true),
      item("paste", "Paste", true, true),
      item("selectAll", "Select All"),
      menu::Item::separator(),
      item("clear", "Clear"),
      item("find", "Find…"),
      menu::Item::separator(),
      item("split:row", "Split Right"),
      item("split:col", "Split Down"),
      item("zoomPane", facts.zoomed ? "Unzoom Terminal" : "Zoom Terminal",
           facts.multi || facts.zoomed),
      menu::Item::separator(),
      item("renameTerminal", "Rename Terminal…"),
      item("closePane", "Close Terminal"),
  }};
}

std::expected<nlohmann::json, std::string> pane_menu(const ipc::Call& call) {
  PaneFacts facts;
  for (auto [key, into] : {std::pair{"selection", &facts.selection},
                           std::pair{"multi", &facts.multi}, std::pair{"zoomed", &facts.zoomed}}) {
    auto value = call.args.boolean(key);
    if (!value) return std::unexpected(value.error());
    *into = *value;
  }
  const menu::Menu menu = pane_menu_for(call.app, facts);
  // Self-test runs build the menu but never show it: no person is there to close it.
  if (core::is_smoke()) return nullptr;
  if (auto shown = call.app.menus().popup(call.request.window_label, menu); !shown) {
    return std::unexpected(shown.error());
  }
  return nullptr;
}

}  // namespace ot::app
