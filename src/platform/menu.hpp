// The native menu model shared by the menu bar and context menus, and the backend that shows it.
// The model is plain data (any thread may build one); backends run on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ot::menu {

// The platform's own items; they act by themselves and report no id.
enum class Standard { About, Hide, HideOthers, ShowAll, Copy, Paste, Minimize };

struct Item {
  enum class Kind { Command, Separator, Submenu, Standard };
  Kind kind = Kind::Command;
  std::string id;     // Command: reported to the menu-event hook; Submenu: its name
  std::string title;  // Command, Submenu; Standard: shown label (may be empty for default)
  bool enabled = true;
  std::string accelerator;  // shown as a label only; keys always reach the page first
  // Standard: the bindings it acts on, in the key-binding grammar's canonical text ("Shift+Cmd+C",
  // "Shift+Help"); none for its platform default.
  std::vector<std::string> shortcuts;
  Standard standard = Standard::About;
  std::vector<Item> children;  // Submenu

  static Item command(std::string id, std::string title, std::string accelerator = {},
                      bool enabled = true);
  static Item separator();
  static Item submenu(std::string title, std::vector<Item> children);
  static Item standard_item(Standard which, std::string title = {});
};

struct Menu {
  std::vector<Item> items;
};

// Finds a command item by id anywhere in the tree; nullptr when absent.
Item* find_item(Menu& menu, const std::string& id);
const Item* find_item(const Menu& menu, const std::string& id);

// What a standard item does is the shell's; the backend forwards it here.
struct StandardActions {
  std::function<void()> about, hide, hide_others, show_all, copy, paste, minimize;
};

// Where the application shows its menus: the shell's windows, or a recorder in tests.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // The menu bar of every window, open now or later.
  virtual void set_menu_bar(const Menu& menu) = 0;
  // Changes one command item's accelerator text in place, in every menu bar.
  virtual void set_accelerator(const std::string& id, const std::string& text) = 0;
  // A context menu at the pointer in that window; choices reach the menu-event hook. Fails with
  // the sentence a page can show when the menu couldn't be shown.
  virtual std::expected<void, std::string> popup(const std::string& window_label,
                                                 const Menu& menu) = 0;
};

}  // namespace ot::menu
