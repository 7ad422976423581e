/*
 * Checks how Menu values become GTK widgets, as a menu bar and as a popup, and what follows when
 * items are chosen or keys pressed. The describe functions flatten a widget tree into lines of
 * text that can be compared whole, while leaf_items and item_with_id find the widgets to activate.
 * Log supplies the handlers and records their calls in order, so a test sees both what ran and
 * what didn't. The popup tests find the menu through the window it is attached to and follow its
 * destruction with a weak pointer, turning the main loop until it is gone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_test_support.hpp"
#include "platform/menu_gtk.hpp"

namespace ot::menu {
namespace {

// The list returned by GTK belongs to the caller but the widgets in it don't, so only the list is
// freed. The pointers handed back are borrowed and last as long as the container keeps its
// children.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> result;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* node = list; node != nullptr; node = node->next) {
    result.push_back(static_cast<GtkWidget*>(node->data));
  }
  g_list_free(list);
  return result;
}

// The texts a person would read on the item, in order: every visible label inside it.
void collect_shown_labels(GtkWidget* widget, std::vector<std::string>& out) {
  // This looks at the widget's own flag and not at its parents', so it works on a bar that was
  // never put on screen. A hidden widget is skipped with everything inside it, which is how an
  // unused accelerator label stays out of the result.
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  } else if (GTK_IS_CONTAINER(widget)) {
    for (GtkWidget* child : children_of(widget)) collect_shown_labels(child, out);
  }
}

// One line per item: "-" for a separator, else its shown texts joined by " | ", "(off)" when
// insensitive and "> " before a submenu's title, followed by its items indented.
void describe(GtkWidget* shell, const std::string& indent, std::vector<std::string>& out) {
  for (GtkWidget* item : children_of(shell)) {
    // A separator is a GtkMenuItem too, so it has to be sorted out before the general case.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back(indent + "-");
      continue;
    }
    std::vector<std::string> texts;
    collect_shown_labels(item, texts);
    std::string line = indent;
    // A submenu is not among the item's container children; it has to be asked for separately, and
    // collect_shown_labels therefore never mixes its texts into the title's line.
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    if (submenu != nullptr) line += "> ";
    // The joiner goes before each text but the first: "Copy" and "Cmd+C" give "Copy | Cmd+C", and
    // a lone "Show All" stays as it is.
    for (size_t i = 0; i < texts.size(); ++i) line += (i ? " | " : "") + texts[i];
    if (!gtk_widget_get_sensitive(item)) line += " (off)";
    out.push_back(line);
    if (submenu != nullptr) describe(submenu, indent + "  ", out);
  }
}

std::vector<std::string> describe(GtkWidget* shell) {
  std::vector<std::string> out;
  describe(shell, "", out);
  return out;
}

// Every activatable item of the shell, submenus included, in menu order.
void leaf_items(GtkWidget* shell, std::vector<GtkWidget*>& out) {
  for (GtkWidget* item : children_of(shell)) {
    // An item that opens a submenu is replaced by that submenu's leaves and is not listed itself.
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      leaf_items(submenu, out);
    } else if (!GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back(item);
    }
  }
}

// Gives the first match in menu order, or null when no leaf has the id. Titles of submenus are not
// searched.
GtkWidget* item_with_id(GtkWidget* shell, const std::string& id) {
  std::vector<GtkWidget*> items;
  leaf_items(shell, items);
  for (GtkWidget* item : items) {
    if (menu_gtk_item_id(item) == id) return item;
  }
  return nullptr;
}

// A standard item acting on shortcuts of its own (canonical texts), the first shown.
Item with_shortcuts(Item item, std::vector<std::string> shortcuts, std::string shown) {
  item.shortcuts = std::move(shortcuts);
  item.accelerator = std::move(shown);
  return item;
}

// Shared by several tests, some of which address lines by index, so adding or moving an item here
// shifts their numbers. It mixes the cases that matter: items with and without an accelerator, a
// disabled one, a nested submenu, a Paste with its own shortcuts and a label full of characters
// GTK could take for markup or a mnemonic.
Menu sample_menu() {
  return Menu{{
      Item::submenu(
          "Ombrel Terminal",
          {Item::standard_item(Standard::About, "About Ombrel Terminal"), Item::separator(),
           Item::command("options", "Options…", "Cmd+,"), Item::command("updates", "Updates…"),
           Item::separator(), Item::standard_item(Standard::Hide, "Hide Ombrel Terminal"),
           Item::standard_item(Standard::HideOthers), Item::standard_item(Standard::ShowAll),
           Item::command("quit", "Quit Ombrel Terminal", "Cmd+Q")}),
      Item::submenu("Edit", {Item::standard_item(Standard::Copy),
                             with_shortcuts(Item::standard_item(Standard::Paste),
                                            {"Ctrl+Shift+V", "Shift+Help"}, "Ctrl+Shift+V"),
                             Item::command("selectAll", "Select All", "Cmd+A", false),
                             Item::submenu("Split", {Item::command("split:col", "Split Down",
                                                                   "Shift+Cmd+D")})}),
      Item::submenu("Window", {Item::standard_item(Standard::Minimize),
                               Item::command("a_b", "Under_score <b>&amp;</b>")}),
  }};
}

// What each choice did, in order.
struct Log {
  std::vector<std::string> entries;

  // The handlers made here and in actions hold a pointer to this Log, which must outlive the
  // widgets they are given to.
  CommandHandler on_command() {
    return [this](const std::string& id) { entries.push_back("command " + id); };
  }
  // Passing false leaves show_all empty, to test a standard item that has no action behind it.
  StandardActions actions(bool with_show_all = true) {
    StandardActions a;
    a.about = [this] { entries.push_back("about"); };
    a.hide = [this] { entries.push_back("hide"); };
    a.hide_others = [this] { entries.push_back("hide others"); };
    if (with_show_all) a.show_all = [this] { entries.push_back("show all"); };
    a.copy = [this] { entries.push_back("copy"); };
    a.paste = [this] { entries.push_back("paste"); };
    a.minimize = [this] { entries.push_back("minimize"); };
    return a;
  }
};

class MenuGtk : public testing::Test {
 protected:
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (bar_ != nullptr) g_object_unref(bar_);
  }
  GtkWidget* build_bar(const Menu& menu, CommandHandler on_command, const StandardActions& a) {
    // A new widget starts with a floating reference. Sinking it makes the fixture the owner, so a
    // bar without a parent stays alive until TearDown releases it.
    bar_ = g_object_ref_sink(menu_gtk_build_bar(menu, std::move(on_command), a));
    return bar_;
  }
  GtkWidget* shown_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_widget_show_all(window_);
    return window_;
  }

  // Holds a reference of its own and is set only by build_bar. A test that packs its bar into a
  // window leaves this null, since the window then takes the bar down.
  GtkWidget* bar_ = nullptr;
  // GTK owns a toplevel window, so TearDown destroys it instead of dropping a reference. A test
  // that destroys the window itself must reset this to null.
  GtkWidget* window_ = nullptr;
  Log log_;
};

TEST_F(MenuGtk, BarShowsTitlesAcceleratorsSeparatorsAndDisabledItems) {
  GtkWidget* bar = build_bar(sample_menu(), log_.on_command(), log_.actions());
  ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
  // The last line also shows that labels are taken literally: gtk_label_get_text returns the text
  // after parsing, so a label read as markup or as a mnemonic would have lost its tags or its
  // underscore.
  EXPECT_EQ(describe(bar), (std::vector<std::string>{
                               "> Ombrel Terminal",
                               "  About Ombrel Terminal",
                               "  -",
                               "  Options… | Cmd+,",
                               "  Updates…",
                               "  -",
                               "  Hide Ombrel Terminal | Cmd+H",
                               "  Hide Others | Alt+Cmd+H",
                               "  Show All",
                               "  Quit Ombrel Terminal | Cmd+Q",
                               "> Edit",
                               "  Copy | Cmd+C",
                               "  Paste | Ctrl+Shift+V",
                               "  Select All | Cmd+A (off)",
                               "  > Split",
                               "    Split Down | Shift+Cmd+D",
                               "> Window",
                               "  Minimize | Cmd+M",
                               "  Under_score <b>&amp;</b>",
                           }));
  // The shell may show everything at once; an item without an accelerator must still show none.
  gtk_widget_show_all(bar);
  EXPECT_EQ(describe(bar)[4], "  Updates…");
}

TEST_F(MenuGtk, ChoosingItemsReachesTheHookOrTheStandardAction) {
  GtkWidget* bar = build_bar(sample_menu(), log_.on_command(), log_.actions(false));
  std::vector<GtkWidget*> items;
  leaf_items(bar, items);
  // gtk_menu_item_activate emits the signal whether or not the item is sensitive, so the disabled
  // Select All is logged as well. That makes 12 entries from 13 leaves, Show All being the silent
  // one.
  for (GtkWidget* item : items) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  // Show All has no action here: choosing it does nothing.
  EXPECT_EQ(log_.entries, (std::vector<std::string>{
                              "about", "command options", "command updates", "hide", "hide others",
                              "command quit", "copy", "paste", "command selectAll",
                              "command split:col", "minimize", "command a_b"}));
}

TEST_F(MenuGtk, ItemsOutliveTheHandlersCaller) {
  // The callbacks are copied into the items: they work after the builder's arguments are gone.
  GtkWidget* bar = nullptr;
  {
    // The lambda, the menu and the empty actions are temporaries that are gone by the closing
    // brace. Only the Log they point to, a member of the fixture, is still there when the item is
    // activated.
    Log* log = &log_;
    bar = build_bar(Menu{{Item::submenu("S", {Item::command("x", "X")})}},
                    [log](const std::string& id) { log->entries.push_back(id); }, {});
  }
  gtk_menu_item_activate(GTK_MENU_ITEM(item_with_id(bar, "x")));
  EXPECT_EQ(log_.entries, std::vector<std::string>{"x"});
}

TEST_F(MenuGtk, SetAcceleratorChangesTheShownTextInPlace) {
  GtkWidget* bar = build_bar(sample_menu(), log_.on_command(), log_.actions());
  GtkWidget* split = item_with_id(bar, "split:col");
  ASSERT_NE(split, nullptr);

  menu_gtk_set_accelerator(bar, "split:col", "Alt+Cmd+D");  // nested two levels down
  menu_gtk_set_accelerator(bar, "updates", "Cmd+U");        // had none
  menu_gtk_set_accelerator(bar, "options", "");             // loses its text
  // An id that matches nothing must change nothing; the count of 19 lines below confirms that no
  // item was added or lost.
  menu_gtk_set_accelerator(bar, "missing", "Cmd+Z");
  // Showing everything again checks both directions: the label emptied for Options must stay
  // hidden, and the one filled for Updates must appear.
  gtk_widget_show_all(bar);

  std::vector<std::string> lines = describe(bar);
  EXPECT_EQ(lines[3], "  Options…");
  EXPECT_EQ(lines[4], "  Updates… | Cmd+U");
  EXPECT_EQ(lines[15], "    Split Down | Alt+Cmd+D");
  EXPECT_EQ(item_with_id(bar, "split:col"), split);  // the same widget, changed in place
  // Standard items keep their shortcuts; the disabled item stays disabled.
  EXPECT_EQ(lines[11], "  Copy | Cmd+C");
  EXPECT_EQ(lines[13], "  Select All | Cmd+A (off)");
  EXPECT_EQ(lines.size(), 19u);

  // Changing the text must leave the item's handler connected, so the same widget is activated
  // once more.
  gtk_menu_item_activate(GTK_MENU_ITEM(split));
  EXPECT_EQ(log_.entries, std::vector<std::string>{"command split:col"});
}

// A window whose focused widget stands in for the web view and records the keys it gets.
struct KeyProbe {
  GtkWidget* area = nullptr;
  std::vector<guint> keys;
};

// Returning TRUE marks the key as handled, so GTK does nothing further with it after it is
// recorded.
gboolean record_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  static_cast<KeyProbe*>(data)->keys.push_back(event->keyval);
  return TRUE;
}

// Builds a key press by hand and dispatches it through GTK's normal route, starting at the window,
// so that the window and the bar get their chance at it before the focused widget.
void send_key(GtkWidget* window, guint keyval, GdkModifierType state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = keyval;
  event->key.state = state;
  event->key.time = GDK_CURRENT_TIME;
  GdkDisplay* display = gtk_widget_get_display(window);
  // An event made by hand has no device, so the seat's keyboard is attached as it would be for a
  // real key press.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  // Takes the first key that produces this keyval on the current layout. If there is none, the
  // hardware code stays zero and only the keyval identifies the key.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &n_keys) &&
      n_keys > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  // Delivery is synchronous: by the time this returns, record_key has run if the key got through.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

TEST_F(MenuGtk, EveryKeyReachesTheFocusedWidgetPastTheBar) {
  GtkWidget* window = shown_window();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The box takes over the new bar's floating reference, so this doesn't go through build_bar, and
  // destroying the window in TearDown releases the bar too.
  GtkWidget* bar = menu_gtk_build_bar(sample_menu(), log_.on_command(), log_.actions());
  KeyProbe probe;
  probe.area = gtk_drawing_area_new();
  // A drawing area doesn't accept the focus by default, and without this the grab below would have
  // no effect.
  gtk_widget_set_can_focus(probe.area, TRUE);
  gtk_widget_set_vexpand(probe.area, TRUE);
  g_signal_connect(probe.area, "key-press-event", G_CALLBACK(record_key), &probe);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), probe.area, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(probe.area);

  // F10 would open GTK's menu bar; the shown accelerators must not be bound either.
  struct Key {
    guint keyval;
    GdkModifierType state;
  };
  // Super+Q and Shift+Super+D match accelerators shown in the menu, while Alt+O is the kind of key
  // a mnemonic would catch.
  std::vector<Key> keys{{GDK_KEY_F10, GdkModifierType{}},
                        {GDK_KEY_q, GdkModifierType(GDK_SUPER_MASK | GDK_META_MASK)},
                        {GDK_KEY_D, GdkModifierType(GDK_SHIFT_MASK | GDK_SUPER_MASK)},
                        {GDK_KEY_c, GDK_CONTROL_MASK},
                        {GDK_KEY_o, GDK_MOD1_MASK}};
  for (const Key& key : keys) send_key(window, key.keyval, key.state);
  EXPECT_EQ(probe.keys,
            (std::vector<guint>{GDK_KEY_F10, GDK_KEY_q, GDK_KEY_D, GDK_KEY_c, GDK_KEY_o}));
  // The keys arriving isn't enough: F10 could both reach the widget and open the bar, so the first
  // submenu must also still be hidden.
  EXPECT_FALSE(
      gtk_widget_get_visible(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children_of(bar).front()))));
  EXPECT_TRUE(log_.entries.empty());
}

TEST_F(MenuGtk, StandardItemsActOnTheirShortcutsAndNothingElseDoes) {
  GtkWidget* bar = build_bar(sample_menu(), log_.on_command(), log_.actions());
  struct Case {
    guint keyval;
    guint state;
    const char* done;  // the action run, or "" when the key is the page's
  };
  const guint super = GDK_SUPER_MASK | GDK_META_MASK;  // Super arrives with Meta added
  // Each row is one key press against sample_menu. Super+C runs Copy, and Caps Lock makes no
  // difference although the keyval becomes a capital C; with Shift added the modifiers no longer
  // match and the key is left alone. Paste replaces its usual Super+V with the two shortcuts given
  // to it, so that key is refused.
  const std::vector<Case> cases{
      {GDK_KEY_c, super, "copy"},
      {GDK_KEY_C, super | GDK_LOCK_MASK, "copy"},  // Caps Lock on
      {GDK_KEY_C, super | GDK_SHIFT_MASK, ""},
      {GDK_KEY_c, GDK_CONTROL_MASK, ""},
      {GDK_KEY_c, 0, ""},
      {GDK_KEY_v, super, ""},  // this Paste has a shortcut of its own
      {GDK_KEY_V, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "paste"},
      {GDK_KEY_Insert, GDK_SHIFT_MASK, "paste"},
      {GDK_KEY_KP_Insert, GDK_SHIFT_MASK, "paste"},
      {GDK_KEY_Insert, 0, ""},
      {GDK_KEY_m, super, "minimize"},
      {GDK_KEY_h, super, "hide"},
      {GDK_KEY_h, super | GDK_MOD1_MASK, "hide others"},
      {GDK_KEY_q, super, ""},  // a command item's shortcut stays the page's
      {GDK_KEY_comma, super, ""},
  };
  for (const Case& c : cases) {
    log_.entries.clear();
    // Only the type, keyval and state are filled in, so the match has to rest on these and can't
    // use a window, device or hardware code.
    GdkEventKey event{};
    event.type = GDK_KEY_PRESS;
    event.keyval = c.keyval;
    event.state = c.state;
    // The result and the log are checked separately: true must come with exactly one action, false
    // with none, so a key is neither swallowed silently nor acted on and passed along as well.
    const bool taken = menu_gtk_activate_standard(bar, &event);
    const std::string want = c.done;
    EXPECT_EQ(taken, !want.empty()) << gdk_keyval_name(c.keyval) << " " << c.state;
    EXPECT_EQ(log_.entries,
              want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want})
        << gdk_keyval_name(c.keyval) << " " << c.state;
  }
}

// Returns the first attached menu, or null when the list is empty, which is how the tests see that
// a popup is gone.
GtkWidget* attached_menu(GtkWidget* widget) {
  GList* menus = gtk_menu_get_for_attach_widget(widget);  // not ours to free
  return menus != nullptr ? GTK_WIDGET(menus->data) : nullptr;
}

// Copy and Paste are command items here and not standard ones, so choosing them would go to the
// command handler. Copy is disabled to give the popup an insensitive line.
Menu pane_menu() {
  return Menu{{Item::command("copy", "Copy", "Cmd+C", false),
               Item::command("paste", "Paste", "Cmd+V"), Item::separator(),
               Item::command("split:row", "Split Right", "Cmd+D")}};
}

TEST_F(MenuGtk, PopupShowsAtThePointerAndGoesAwayAfterAChoice) {
  GtkWidget* window = shown_window();
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // Puts the pointer at a known place, so the menu's position can be compared with numbers.
  gdk_device_warp(pointer, gtk_widget_get_screen(window), 57, 83);
  // No input event is being handled here, as when the page asks for the menu.
  ASSERT_EQ(gtk_get_current_event(), nullptr);
  auto shown = menu_gtk_popup(window, pane_menu(), log_.on_command(), log_.actions());
  ASSERT_TRUE(shown.has_value()) << shown.error();

  GtkWidget* menu = attached_menu(window);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(menu));
  int x = -1, y = -1;
  // An open menu sits in a toplevel window of its own, whose origin is given in screen coordinates
  // like the pointer's. With a tolerance of 4, x may lie from 53 to 61 and y from 79 to 87.
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(menu)), &x, &y);
  EXPECT_NEAR(x, 57, 4);
  EXPECT_NEAR(y, 83, 4);
  EXPECT_EQ(describe(menu), (std::vector<std::string>{"Copy | Cmd+C (off)", "Paste | Cmd+V", "-",
                                                      "Split Right | Cmd+D"}));

  // GObject sets the variable to null when the menu is disposed, so it serves as the sign of
  // destruction and must not be used as a widget afterwards.
  g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&menu));
  // As a click does it: the menu is deactivated first, then the item activated.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), item_with_id(menu, "split:row"), TRUE);
  EXPECT_EQ(log_.entries, std::vector<std::string>{"command split:row"});
  // The menu may be destroyed on a later turn of the loop, so the test waits for it. The command
  // was already checked above: it has to arrive even though closing comes before activation.
  EXPECT_TRUE(ot::test::spin_until([&] { return menu == nullptr; }));
  EXPECT_EQ(attached_menu(window), nullptr);
}

TEST_F(MenuGtk, PopupClosedWithoutAChoiceIsDestroyedAndReportsNothing) {
  GtkWidget* window = shown_window();
  ASSERT_TRUE(menu_gtk_popup(window, pane_menu(), log_.on_command(), log_.actions()).has_value());
  GtkWidget* menu = attached_menu(window);
  ASSERT_NE(menu, nullptr);
  g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&menu));
  // Cancelling closes the menu as dismissing it would, with no item activated, so the log must
  // stay empty while the menu still gets destroyed.
  gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
  EXPECT_TRUE(ot::test::spin_until([&] { return menu == nullptr; }));
  EXPECT_TRUE(log_.entries.empty());
}

TEST_F(MenuGtk, PopupGoesWithItsWindow) {
  GtkWidget* window = shown_window();
  ASSERT_TRUE(menu_gtk_popup(window, pane_menu(), log_.on_command(), log_.actions()).has_value());
  GtkWidget* menu = attached_menu(window);
  ASSERT_NE(menu, nullptr);
  g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&menu));
  gtk_widget_destroy(window);
  // The window is already gone, and TearDown would otherwise destroy it a second time.
  window_ = nullptr;
  EXPECT_TRUE(ot::test::spin_until([&] { return menu == nullptr; }));
  EXPECT_TRUE(log_.entries.empty());
}

// Only under tests/with_weston, whose compositor offers no seat: nothing can place the menu or
// grab for it, so it is refused, and GTK is never left to warn (a critical here is fatal).
TEST_F(MenuGtk, PopupWithoutASeatIsRefusedQuietly) {
  GtkWidget* window = shown_window();
  ASSERT_EQ(gdk_display_get_default_seat(gtk_widget_get_display(window)), nullptr)
      << "run this case through tests/with_weston";
  // The refusal must be the same with a window and with none given, and it must come back as an
  // error value.
  for (GtkWidget* relative_to : {window, static_cast<GtkWidget*>(nullptr)}) {
    auto shown = menu_gtk_popup(relative_to, pane_menu(), log_.on_command(), log_.actions());
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), "The menu couldn't be shown.");
  }
  // A refused popup must not leave a half-made menu attached to the window.
  EXPECT_EQ(attached_menu(window), nullptr);
  // What GTK left for the loop, such as a new menu's look-up of the keyboard, runs now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(log_.entries.empty());
}

}  // namespace
}  // namespace ot::menu

int main(int argc, char** argv) {
  return ot::test::run_gtk_tests(argc, argv);
}
