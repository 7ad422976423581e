// GTK 3 widgets for the menu model: the per-window menu bar and context menus at the pointer.
// Main thread only. Called by the desktop shell's GTK files; nothing else includes this header.
// Accelerator texts are shown as labels and never bound, so every key reaches the page first;
// only the standard items (copy, paste, minimize, hide) act on their shortcuts, as the platform's
// own items do.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "platform/menu.hpp"

namespace ot::menu {

using CommandHandler = std::function<void(const std::string& id)>;

// A visible, floating GtkMenuBar holding the menu's items. Choosing a command item calls
// on_command with its id; a standard item calls its entry of actions (an empty one: nothing).
// Also turns off GTK's F10 menu-bar key for the process, which would otherwise take F10 from
// the page.
GtkWidget* menu_gtk_build_bar(const Menu& menu, CommandHandler on_command,
                              const StandardActions& actions);

// Changes the shown accelerator text of every command item with this id in the bar (or any menu
// shell built here), submenus included; an empty text shows none.
void menu_gtk_set_accelerator(GtkWidget* bar, const std::string& id, const std::string& text);

// Runs the standard item of the bar whose shortcut the key press is, as choosing it would: true
// when there was one, and the key is then spent.
bool menu_gtk_activate_standard(GtkWidget* bar, const GdkEventKey* event);

// The id of a command item built here; none for other items and foreign widgets.
std::optional<std::string> menu_gtk_item_id(GtkWidget* item);

// Shows the menu as a context menu at the pointer, over relative_to (a widget of the calling
// window; may be null). Returns at once; the menu destroys itself after it closes, and with
// relative_to when that goes first. Fails when GTK could not show it (no pointer grab).
std::expected<void, std::string> menu_gtk_popup(GtkWidget* relative_to, const Menu& menu,
                                                CommandHandler on_command,
                                                const StandardActions& actions);

}  // namespace ot::menu
