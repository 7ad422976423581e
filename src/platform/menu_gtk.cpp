#include "platform/menu_gtk.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "platform/seat_gtk.hpp"

namespace ot::menu {

namespace {

constexpr const char* kIdKey = "ot-menu-id";
constexpr const char* kAcceleratorKey = "ot-menu-accelerator";
constexpr const char* kShortcutKey = "ot-menu-shortcut";

struct Handlers {
  CommandHandler on_command;
  StandardActions actions;
};

// One per activatable item, owned by its signal connection, so handlers outlive no widget and
// no widget outlives its handlers.
struct Activation {
  std::shared_ptr<const Handlers> handlers;
  Item::Kind kind;
  std::string id;
  Standard which;
};

const char* default_title(Standard which) {
  switch (which) {
    case Standard::About:
      return "About";
    case Standard::Hide:
      return "Hide";
    case Standard::HideOthers:
      return "Hide Others";
    case Standard::ShowAll:
      return "Show All";
    case Standard::Copy:
      return "Copy";
    case Standard::Paste:
      return "Paste";
    case Standard::Minimize:
      return "Minimize";
  }
  return "";
}

// The shortcuts the standard items are known by, and act on (menu_gtk_activate_standard).
const char* default_accelerator(Standard which) {
  switch (which) {
    case Standard::Hide:
      return "Cmd+H";
    case Standard::HideOthers:
      return "Alt+Cmd+H";
    case Standard::Copy:
      return "Cmd+C";
    case Standard::Paste:
      return "Cmd+V";
    case Standard::Minimize:
      return "Cmd+M";
    case Standard::About:
    case Standard::ShowAll:
      return "";
  }
  return "";
}

const std::function<void()>& standard_action(const StandardActions& actions, Standard which) {
  switch (which) {
    case Standard::About:
      return actions.about;
    case Standard::Hide:
      return actions.hide;
    case Standard::HideOthers:
      return actions.hide_others;
    case Standard::ShowAll:
      return actions.show_all;
    case Standard::Copy:
      return actions.copy;
    case Standard::Paste:
      return actions.paste;
    case Standard::Minimize:
      return actions.minimize;
  }
  return actions.about;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  // Copied out first: the callback may close the window and with it this item.
  Activation activation = *static_cast<Activation*>(data);
  try {
    if (activation.kind == Item::Kind::Command) {
      if (activation.handlers->on_command) activation.handlers->on_command(activation.id);
    } else if (const auto& action = standard_action(activation.handlers->actions, activation.which);
               action) {
      action();
    }
  } catch (const std::exception& e) {
    // Unwinding through GTK's C frames would end the process.
    fmt::print(stderr, "menu: the menu command failed: {}\n", e.what());
  }
}

void free_activation(gpointer data, GClosure*) {
  delete static_cast<Activation*>(data);
}

void connect_activation(GtkWidget* item, Activation activation) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                        new Activation(std::move(activation)), free_activation, GConnectFlags{});
}

void show_accelerator(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_widget_set_visible(label, !text.empty());
}

// A title on the left and the accelerator text on the right. GtkAccelLabel would need the text
// parsed into a key, and a real accelerator would take the key from the page.
GtkWidget* labelled_item(const std::string& title, const std::string& accelerator) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* title_label = gtk_label_new(title.c_str());
  gtk_label_set_xalign(GTK_LABEL(title_label), 0.0f);
  gtk_widget_set_hexpand(title_label, TRUE);
  GtkWidget* accel_label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(accel_label), 1.0f);
  gtk_style_context_add_class(gtk_widget_get_style_context(accel_label), "dim-label");
  // Its visibility follows its text, also when the shell calls gtk_widget_show_all.
  gtk_widget_set_no_show_all(accel_label, TRUE);
  show_accelerator(accel_label, accelerator);
  gtk_box_pack_start(GTK_BOX(box), title_label, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), accel_label, FALSE, FALSE, 0);
  gtk_widget_show(title_label);
  gtk_widget_show(box);
  gtk_container_add(GTK_CONTAINER(item), box);
  g_object_set_data(G_OBJECT(item), kAcceleratorKey, accel_label);
  return item;
}

// A standard item's shortcut as a key press carries it: its modifiers (Cmd being Super) and its
// key in lower case, so Caps Lock changes nothing.
struct Shortcut {
  guint modifiers;
  guint keyval;
};

guint modifier_mask(const std::string& name) {
  if (name == "Cmd") return GDK_SUPER_MASK;
  if (name == "Alt") return GDK_MOD1_MASK;
  if (name == "Shift") return GDK_SHIFT_MASK;
  if (name == "Ctrl") return GDK_CONTROL_MASK;
  return 0;
}

// "Cmd+C", "Alt+Cmd+H", "Shift+Help" (Help being the Insert key); none for an empty text or one
// of any other shape.
std::optional<Shortcut> parse_shortcut(const std::string& text) {
  Shortcut shortcut{0, 0};
  std::size_t start = 0;
  for (std::size_t plus = text.find('+'); plus != std::string::npos;
       start = plus + 1, plus = text.find('+', start)) {
    const guint bit = modifier_mask(text.substr(start, plus - start));
    if (bit == 0) return std::nullopt;
    shortcut.modifiers |= bit;
  }
  if (text.compare(start, std::string::npos, "Help") == 0) {
    shortcut.keyval = GDK_KEY_Insert;
    return shortcut;
  }
  if (text.size() - start != 1) return std::nullopt;
  shortcut.keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(guint32(text[start])));
  return shortcut;
}

void fill_shell(GtkMenuShell* shell, const std::vector<Item>& items,
                const std::shared_ptr<const Handlers>& handlers) {
  for (const Item& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case Item::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case Item::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        fill_shell(GTK_MENU_SHELL(submenu), item.children, handlers);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
      case Item::Kind::Command:
        widget = labelled_item(item.title, item.accelerator);
        g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(item.id.c_str()), g_free);
        connect_activation(widget, {handlers, item.kind, item.id, item.standard});
        break;
      case Item::Kind::Standard: {
        const std::string label =
            item.accelerator.empty() ? default_accelerator(item.standard) : item.accelerator;
        widget =
            labelled_item(item.title.empty() ? default_title(item.standard) : item.title, label);
        // Read once here rather than at every key press.
        auto shortcuts = std::make_unique<std::vector<Shortcut>>();
        for (const std::string& text :
             item.shortcuts.empty() ? std::vector<std::string>{default_accelerator(item.standard)}
                                    : item.shortcuts) {
          if (const auto parsed = parse_shortcut(text)) shortcuts->push_back(*parsed);
        }
        if (!shortcuts->empty()) {
          g_object_set_data_full(
              G_OBJECT(widget), kShortcutKey, shortcuts.release(),
              [](gpointer data) { delete static_cast<std::vector<Shortcut>*>(data); });
        }
        connect_activation(widget, {handlers, item.kind, {}, item.standard});
        break;
      }
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_widget_show(widget);
    gtk_menu_shell_append(shell, widget);
  }
}

template <class F>
void for_each_menu_item(GtkWidget* shell, const F& visit) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* node = children; node != nullptr; node = node->next) {
    auto* child = static_cast<GtkWidget*>(node->data);
    if (!GTK_IS_MENU_ITEM(child)) continue;
    visit(child);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child))) {
      for_each_menu_item(submenu, visit);
    }
  }
  g_list_free(children);
}

constexpr const char* kMenuNotShown = "The menu couldn't be shown.";

gboolean destroy_menu_later(gpointer data) {
  auto* menu = static_cast<GtkWidget*>(data);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

// GTK deactivates the menu before it activates the chosen item, so the menu may only go once
// the main loop is idle again.
void on_popup_deactivate(GtkMenuShell* menu, gpointer) {
  g_idle_add(destroy_menu_later, g_object_ref(menu));
}

// Closing the window under an open menu would leave GTK's pointer grab and event routing
// pointing at widgets that are going away; take the menu down the ordinary way first.
void on_attach_widget_destroy(GtkMenuShell* menu) {
  gtk_menu_shell_deactivate(menu);
}

// A request from the page arrives outside any input event, so GTK has nothing to find the
// pointer by; this stands in for the right-click that led to it, made by the seat's pointer.
GdkEvent* synthetic_trigger(GtkWidget* menu, GtkWidget* relative_to, GdkDevice* pointer) {
  GdkWindow* window = relative_to != nullptr ? gtk_widget_get_window(relative_to) : nullptr;
  if (window != nullptr) window = gdk_window_get_toplevel(window);
  if (window == nullptr) window = gdk_screen_get_root_window(gtk_widget_get_screen(menu));
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.time = gtk_get_current_event_time();
  event->button.button = GDK_BUTTON_SECONDARY;
  gdk_event_set_device(event, pointer);
  gdk_window_get_device_position_double(window, pointer, &event->button.x, &event->button.y,
                                        nullptr);
  return event;
}

}  // namespace

GtkWidget* menu_gtk_build_bar(const Menu& menu, CommandHandler on_command,
                              const StandardActions& actions) {
  // The bar would otherwise open itself on F10, a key terminal programs use.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-menu-bar-accel", "", nullptr);
  }
  auto handlers = std::make_shared<const Handlers>(Handlers{std::move(on_command), actions});
  GtkWidget* bar = gtk_menu_bar_new();
  fill_shell(GTK_MENU_SHELL(bar), menu.items, handlers);
  gtk_widget_show(bar);
  return bar;
}

void menu_gtk_set_accelerator(GtkWidget* bar, const std::string& id, const std::string& text) {
  for_each_menu_item(bar, [&](GtkWidget* item) {
    auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(item), kAcceleratorKey));
    if (item_id != nullptr && label != nullptr && id == item_id) show_accelerator(label, text);
  });
}

bool menu_gtk_activate_standard(GtkWidget* bar, const GdkEventKey* event) {
  // Every shortcut holds a modifier besides Shift or is Shift+Insert; plain typing never walks
  // the menus.
  if ((event->state & (GDK_SUPER_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK)) == 0 &&
      event->keyval != GDK_KEY_Insert && event->keyval != GDK_KEY_KP_Insert) {
    return false;
  }
  constexpr guint kModifiers = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  const guint modifiers = event->state & kModifiers;
  const guint keyval = gdk_keyval_to_lower(event->keyval);
  GtkWidget* found = nullptr;
  for_each_menu_item(bar, [&](GtkWidget* item) {
    auto* shortcuts =
        static_cast<const std::vector<Shortcut>*>(g_object_get_data(G_OBJECT(item), kShortcutKey));
    if (found != nullptr || shortcuts == nullptr || !gtk_widget_is_sensitive(item)) return;
    for (const Shortcut& shortcut : *shortcuts) {
      if (shortcut.modifiers == modifiers &&
          (shortcut.keyval == keyval ||
           (shortcut.keyval == GDK_KEY_Insert && keyval == GDK_KEY_KP_Insert))) {
        found = item;
      }
    }
  });
  if (found == nullptr) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

std::optional<std::string> menu_gtk_item_id(GtkWidget* item) {
  if (item == nullptr) return std::nullopt;
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id == nullptr) return std::nullopt;
  return std::string(id);
}

std::expected<void, std::string> menu_gtk_popup(GtkWidget* relative_to, const Menu& menu,
                                                CommandHandler on_command,
                                                const StandardActions& actions) {
  // A display without a seat, or a seat without a pointer (a headless, remote or kiosk
  // session), has nothing to place a menu by or to grab for it: GTK would only warn, several
  // times, and show nothing.
  GdkDevice* pointer = shell::gtk::seat_gtk_pointer(
      relative_to != nullptr ? gtk_widget_get_display(relative_to) : gdk_display_get_default());
  if (pointer == nullptr) return std::unexpected(kMenuNotShown);
  auto handlers = std::make_shared<const Handlers>(Handlers{std::move(on_command), actions});
  GtkWidget* popup = gtk_menu_new();
  fill_shell(GTK_MENU_SHELL(popup), menu.items, handlers);
  g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_deactivate), nullptr);
  if (relative_to != nullptr) {
    gtk_menu_attach_to_widget(GTK_MENU(popup), relative_to, nullptr);
    g_signal_connect_object(relative_to, "destroy", G_CALLBACK(on_attach_widget_destroy), popup,
                            G_CONNECT_SWAPPED);
  }

  GdkEvent* event = gtk_get_current_event();
  if (event == nullptr || gdk_event_get_window(event) == nullptr) {
    if (event != nullptr) gdk_event_free(event);
    event = synthetic_trigger(popup, relative_to, pointer);
  }
  gtk_menu_popup_at_pointer(GTK_MENU(popup), event);
  gdk_event_free(event);

  // GTK drops the popup without a signal when it cannot grab the pointer.
  if (!gtk_widget_get_visible(popup)) {
    gtk_widget_destroy(popup);
    return std::unexpected(kMenuNotShown);
  }
  return {};
}

}  // namespace ot::menu
