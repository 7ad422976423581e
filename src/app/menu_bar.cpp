// On this desktop every window carries its own copy of the bar; accelerator texts are labels
// only, so every key reaches the page first and the page decides what it does.
#include "app/menu_bar.hpp"

#include "app/app_commands.hpp"
#include "app/windows.hpp"
#include "core/platform_text.hpp"
#include "keys/binding.hpp"
#include "terms/terms_flag.hpp"

namespace ot::app {

namespace {

// A native name not listed here gives none, and menu_item then builds an ordinary command item for
// it.
std::optional<menu::Standard> standard_kind(const std::string& native) {
  if (native == "copy") return menu::Standard::Copy;
  if (native == "paste") return menu::Standard::Paste;
  if (native == "minimize") return menu::Standard::Minimize;
  if (native == "hide") return menu::Standard::Hide;
  return std::nullopt;
}

// None means the token leaves no item. Fixed tokens are settled first; what remains is looked up
// in the command table, where an unknown "@" token fails like any other unknown name.
std::optional<menu::Item> menu_item(const keys::Table& table, const std::string& token,
                                    const keys::AcceleratorMap& accelerators,
                                    std::string_view platform) {
  if (token == "-") return menu::Item::separator();
  // Only a Mac hides other applications and shows them again; elsewhere the items would do
  // nothing.
  if ((token == "@hideOthers" || token == "@showAll") && platform != "mac") return std::nullopt;
  if (token == "@about") {
    return menu::Item::standard_item(menu::Standard::About, "About Ombrel Terminal");
  }
  if (token == "@hideOthers") {
    menu::Item item = menu::Item::standard_item(menu::Standard::HideOthers);
    // `shortcuts` holds the bindings the item acts on, `accelerator` just the text it shows.
    item.shortcuts = {"Alt+Cmd+H"};
    item.accelerator = keys::shown_binding(item.shortcuts.front()).value_or("");
    return item;
  }
  if (token == "@showAll") return menu::Item::standard_item(menu::Standard::ShowAll);
  const keys::Command* command = keys::find_command(table, token);
  if (!command) return std::nullopt;
  if (command->native) {
    if (auto kind = standard_kind(*command->native)) {
      menu::Item item = menu::Item::standard_item(*kind, command->label());
      // It acts on every fixed binding and shows the first, this system's own.
      for (const std::string& binding : command->fixed) {
        // A binding with no canonical form is skipped, so the one shown is the first that
        // converted, not necessarily the first listed.
        if (auto canonical = keys::canonical_binding(binding)) item.shortcuts.push_back(*canonical);
      }
      // front() on an empty list is undefined, hence the test.
      if (!item.shortcuts.empty()) {
        item.accelerator = keys::shown_binding(item.shortcuts.front()).value_or("");
      }
      return item;
    }
  }
  std::string accelerator;
  // The id may be missing from the map or present without a binding; either way the item shows no
  // accelerator.
  if (auto it = accelerators.find(command->id); it != accelerators.end() && it->second) {
    accelerator = keys::shown_binding(*it->second).value_or("");
  }
  // The Window menu's Zoom is the desktop's Maximize here; it maximizes and restores alike.
  std::string label = command->label();
  // Only the label changes; the item still sends "zoomWindow".
  if (command->id == "zoomWindow")
    label = core::platform_text(core::Text::MenuZoomWindow, platform);
  return menu::Item::command(command->id, label, accelerator);
}

}  // namespace

// A menu whose tokens all drop out still gets its submenu, empty.
menu::Menu menu_bar_from(const keys::Table& table, const keys::AcceleratorMap& accelerators,
                         std::string_view platform) {
  menu::Menu bar;
  for (const keys::MenuDef& def : table.menus) {
    std::vector<menu::Item> items;
    for (const std::string& token : def.items) {
      if (auto item = menu_item(table, token, accelerators, platform)) {
        items.push_back(std::move(*item));
      }
    }
    menu::Item submenu = menu::Item::submenu(def.title, std::move(items));
    if (def.id) submenu.id = *def.id;
    bar.items.push_back(std::move(submenu));
  }
  return bar;
}

std::optional<menu::Menu> build_menu_bar(shell::App& app) {
  auto keys = app.state().get<keys::Keys>();
  if (!keys) {
    // Registered first and then fetched again, so the menu reads the same Keys state that later
    // callers will find.
    app.state().manage(keys::keys_state_new());
    keys = app.state().get<keys::Keys>();
  }
  return menu_bar_from(keys::command_table(), keys::menu_accelerators(*keys));
}

std::shared_ptr<shell::Window> focused_window(shell::App& app) {
  for (const auto& w : app.windows()) {
    if (w->alive() && w->is_focused()) return w;
  }
  return nullptr;
}

// The order matters. Application commands come first, so they work even before the terms are
// accepted; everything after them waits for acceptance. Then a window's page gets the command, the
// focused window before the one whose menu was used.
void on_menu_event(shell::App& app, const std::string& window_label, const std::string& id) {
  if (run_app_command(app, id, nullptr)) return;
  if (!terms::terms_accepted()) return;
  std::shared_ptr<shell::Window> target = focused_window(app);
  if (!target && !window_label.empty()) target = app.window(window_label);
  if (target) {
    (void)send_cmd(app, target->label(), id);
    return;
  }
  // With no window to receive it, a choice is dropped, except "newTab", which opens a window
  // instead.
  if (id == "newTab") open_window(app, std::nullopt);
}

std::expected<void, std::string> send_cmd(shell::App& app, const std::string& window_label,
                                          const std::string& id) {
  // Tested first so that an unknown label comes back as an error instead of an event sent to no
  // window.
  if (!app.window(window_label)) {
    return std::unexpected("no window with the label " + window_label);
  }
  app.emit_to(window_label, "cmd", id);
  return {};
}

}  // namespace ot::app
