#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/menu.hpp"
#include "platform/menu_recording.hpp"

namespace ot::menu {
namespace {

// "copy" appears twice on purpose: the first in menu order wins even when a later one sits
// higher up. Submenus titled like an id must not be found.
Menu sample_menu() {
  return Menu{{
      Item::submenu("Ombrel Terminal",
                    {Item::standard_item(Standard::About, "About"), Item::separator(),
                     Item::command("options", "Options…", "Cmd+,")}),
      Item::submenu(
          "Shell",
          {Item::command("newTab", "New Session", "Cmd+T"),
           Item::submenu("Split", {Item::command("split:row", "Split Right", "Cmd+D"),
                                   Item::submenu("Deeper", {Item::command("copy", "Deep")})}),
           Item::submenu("pane", {})}),
      Item::command("copy", "Copy", "Cmd+C", false),
  }};
}

TEST(MenuModel, FindItemSearchesEveryLevelAndSkipsOtherKinds) {
  Menu menu = sample_menu();
  struct Case {
    std::string id;
    const char* title;  // nullptr: not found
  };
  for (const Case& c : std::vector<Case>{{"options", "Options…"},
                                         {"newTab", "New Session"},
                                         {"split:row", "Split Right"},
                                         {"copy", "Deep"},
                                         {"pane", nullptr},
                                         {"Split", nullptr},
                                         {"", nullptr},
                                         {"split", nullptr}}) {
    const Item* found = find_item(std::as_const(menu), c.id);
    if (c.title == nullptr) {
      EXPECT_EQ(found, nullptr) << c.id;
    } else {
      ASSERT_NE(found, nullptr) << c.id;
      EXPECT_EQ(found->title, c.title) << c.id;
      EXPECT_EQ(found->kind, Item::Kind::Command);
    }
  }
}

TEST(MenuModel, FindItemGivesTheItemItselfForEditing) {
  Menu menu = sample_menu();
  Item* item = find_item(menu, "split:row");
  ASSERT_NE(item, nullptr);
  item->accelerator = "Alt+Cmd+D";
  EXPECT_EQ(menu.items[1].children[1].children[0].accelerator, "Alt+Cmd+D");
}

TEST(RecordingMenuHost, AppliesAcceleratorChangesToTheRecordedBar) {
  RecordingMenuHost host;
  EXPECT_FALSE(host.menu_bar().has_value());
  host.set_accelerator("options", "Cmd+;");  // before any bar: recorded, nothing to apply
  host.set_menu_bar(sample_menu());

  host.set_accelerator("split:row", "Alt+Cmd+D");
  host.set_accelerator("copy", "");       // every item with the id, nested ones included
  host.set_accelerator("pane", "Cmd+P");  // a submenu, not a command: untouched
  host.set_accelerator("missing", "Cmd+M");

  std::optional<Menu> bar = host.menu_bar();
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(find_item(*bar, "options")->accelerator, "Cmd+,");
  EXPECT_EQ(find_item(*bar, "split:row")->accelerator, "Alt+Cmd+D");
  EXPECT_EQ(bar->items[2].accelerator, "");
  EXPECT_EQ(bar->items[1].children[1].children[1].children[0].accelerator, "");
  EXPECT_EQ(bar->items[1].children[2].accelerator, "");
  EXPECT_EQ(host.menu_bar_count(), 1);

  using Change = RecordingMenuHost::AcceleratorChange;
  EXPECT_EQ(host.accelerator_changes(), (std::vector<Change>{{"options", "Cmd+;"},
                                                             {"split:row", "Alt+Cmd+D"},
                                                             {"copy", ""},
                                                             {"pane", "Cmd+P"},
                                                             {"missing", "Cmd+M"}}));

  // A new bar replaces the old one wholesale; earlier changes are not replayed onto it.
  host.set_menu_bar(sample_menu());
  EXPECT_EQ(find_item(*host.menu_bar(), "split:row")->accelerator, "Cmd+D");
  EXPECT_EQ(host.menu_bar_count(), 2);
}

TEST(RecordingMenuHost, RecordsPopupsWithTheirWindowInOrder) {
  RecordingMenuHost host;
  host.popup("main", Menu{{Item::command("copy", "Copy", "Cmd+C", false)}});
  host.popup("w2", Menu{{Item::separator()}});
  auto popups = host.popups();
  ASSERT_EQ(popups.size(), 2u);
  EXPECT_EQ(popups[0].window_label, "main");
  ASSERT_EQ(popups[0].menu.items.size(), 1u);
  EXPECT_FALSE(popups[0].menu.items[0].enabled);
  EXPECT_EQ(popups[1].window_label, "w2");
  // Popups are not the bar, and accelerator changes leave recorded popups as they were shown.
  EXPECT_FALSE(host.menu_bar().has_value());
  host.set_accelerator("copy", "Cmd+X");
  EXPECT_EQ(host.popups()[0].menu.items[0].accelerator, "Cmd+C");
}

}  // namespace
}  // namespace ot::menu
