// The menu bar built from the command table, its accelerators after the person's changes, the
// menu-event hook, the app commands with the terms pending and accepted, the hot-key handler and
// the pane's context menu, on an application whose menus are recorded rather than drawn.
#include <glib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_commands.hpp"
#include "app/menu_bar.hpp"
#include "app/pane_menu.hpp"
#include "keys/keys_commands.hpp"
#include "keys/keys_state.hpp"
#include "keys_test_app.hpp"
#include "support/test_support.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;
using ot::menu::Item;
using ot::menu::Menu;
using ot::test::invoke;
using ot::test::Sent;
using ot::test::TempDir;
using ot::test::TestApp;

// A value outside the listed cases comes out as "?", so an unexpected standard item shows up as a
// mismatch in the compared lines instead of vanishing from them.
const char* standard_name(ot::menu::Standard s) {
  switch (s) {
    case ot::menu::Standard::About:
      return "About";
    case ot::menu::Standard::Hide:
      return "Hide";
    case ot::menu::Standard::HideOthers:
      return "HideOthers";
    case ot::menu::Standard::ShowAll:
      return "ShowAll";
    case ot::menu::Standard::Copy:
      return "Copy";
    case ot::menu::Standard::Paste:
      return "Paste";
    case ot::menu::Standard::Minimize:
      return "Minimize";
  }
  return "?";
}

// One line per item: "> Title (id)" for a menu, "label | id | accelerator" for a command item
// ("(off)" when disabled), "[Standard] label" for a standard item, "-" for a separator.
void describe(const std::vector<Item>& items, std::vector<std::string>& out) {
  // The walk is depth first: a submenu's line comes just before those of its children, and nothing
  // marks where the children end. An item that follows a submenu on the same level would therefore
  // read as one of its children.
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::Kind::Submenu:
        out.push_back("> " + item.title + (item.id.empty() ? "" : " (" + item.id + ")"));
        describe(item.children, out);
        break;
      case Item::Kind::Separator:
        out.push_back("-");
        break;
      case Item::Kind::Standard:
        // Id, accelerator and enabled state are left out for standard items, so a test that cares
        // about their keys has to look at the item's own accelerator and shortcuts.
        out.push_back(std::string("[") + standard_name(item.standard) + "] " + item.title);
        break;
      case Item::Kind::Command:
        // The separators stay when there is no accelerator, which is why such a line ends in a bar
        // and a space, as in "Permissions… | permissions | ".
        out.push_back(item.title + " | " + item.id + " | " + item.accelerator +
                      (item.enabled ? "" : " (off)"));
        break;
    }
  }
}

std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> out;
  describe(menu.items, out);
  return out;
}

// Keys over a keybindings.json of the test's own, with the file's text when given.
void with_keys(TestApp& app, const TempDir& dir, const std::string& file_text = {}) {
  // With no text given no file is written, and the state then starts from a path where nothing
  // exists.
  if (!file_text.empty()) ot::test::write_file(dir / "keybindings.json", file_text);
  // The variable is set before the state is made, because keys_state_new takes no path argument.
  // It belongs to the whole process and outlasts the test, so a test that needs its own file has
  // to set it again.
  ot::test::put_env("OT_KEYS_FILE", (dir / "keybindings.json").string());
  app.state().manage(ot::keys::keys_state_new());
}

// The directory holds no keybindings.json, so what the bar shows are the table's defaults. The
// directory is declared before the application and is therefore removed after it.
TEST(MenuBar, TheShippedLayoutWithItsLabelsIdsAndAccelerators) {
  TempDir dir;
  TestApp app;
  ot::test::put_env("OT_KEYS_FILE", (dir / "keybindings.json").string());
  auto bar = ot::app::build_menu_bar(app);
  ASSERT_TRUE(bar);
  ASSERT_TRUE(app.state().get<ot::keys::Keys>()) << "the builder makes the state when missing";
  std::vector<std::string> expected = {
      "> Ombrel Terminal",
      "[About] About Ombrel Terminal",
      "-",
      "Options… | options | Ctrl+Shift+,",
      "Key Bindings… | keybindings | Ctrl+Shift+Alt+,",
      "Keyboard Shortcuts | help | Ctrl+Shift+/",
      "Agent Access… | agents | Ctrl+Shift+G",
      "Disconnect All Agents | agentsKill | Ctrl+Shift+Alt+K",
      "Permissions… | permissions | ",
      "Updates… | updates | ",
      "-",
      "[Hide] Hide Ombrel Terminal",
      "-",
      "Quit Ombrel Terminal | quit | Ctrl+Shift+Q",
      "> Shell",
      "New Window | newWindow | Ctrl+Shift+N",
      "New Session | newTab | Ctrl+Shift+T",
      "New Terminal | newTerminal | Ctrl+Shift+Alt+N",
      "New Sandbox Session… | newSandbox | Ctrl+Shift+S",
      "Run in Sandbox… | runSandboxed | Ctrl+Shift+E",
      "Sandbox Settings… | sandboxSettings | ",
      "-",
      "Split Right | split:row | Ctrl+Shift+D",
      "Split Down | split:col | Ctrl+Shift+Alt+D",
      "-",
      "Close Terminal | closePane | Ctrl+Shift+W",
      "Close Session | closeTab | Ctrl+Shift+Alt+W",
      "Reopen Closed Session | reopenClosed | Ctrl+Shift+Alt+O",
      "Reopen Last Session Set | reopenLast | ",
      "Resume Recent Claude Sessions… | resumeClaude | ",
      "Rename Session… | renameTab | Ctrl+Shift+R",
      "Rename Terminal… | renameTerminal | Ctrl+Shift+F2",
      "> Edit",
      "[Copy] Copy",
      "[Paste] Paste",
      "Select All | selectAll | Ctrl+Shift+A",
      "-",
      "Find… | find | Ctrl+Shift+F",
      "Clear Pane | clear | Ctrl+Shift+K",
      "> View",
      "Toggle Sidebar | toggleSidebar | Ctrl+Shift+B",
      "Show Recent Sessions | recent | ",
      "Show All Recent Sessions | recentAll | ",
      "Zoom Terminal | zoomPane | Ctrl+Shift+Enter",
      "-",
      "Next Theme | cycleTheme | Ctrl+Shift+Alt+T",
      "Choose a Theme… | themePicker | ",
      "Theme for This Terminal… | terminalTheme | ",
      "Same Theme in Every Terminal | themeOverride | ",
      "Open Themes Folder | openThemesFolder | ",
      "-",
      "Audit Log | audit | Ctrl+Shift+Alt+A",
      "-",
      "Bigger Text | font:1 | Ctrl+=",
      "Smaller Text | font:-1 | Ctrl+-",
      "Default Text Size | font:0 | Ctrl+0",
      "Choose Terminal Font… | fontPicker | ",
      "-",
      "Toggle Full Screen | fullscreen | F11",
      "> Terminal (pane)",
      "Focus Left | focusDir:left | Ctrl+Shift+Left",
      "Focus Right | focusDir:right | Ctrl+Shift+Right",
      "Focus Up | focusDir:up | Ctrl+Shift+Up",
      "Focus Down | focusDir:down | Ctrl+Shift+Down",
      "-",
      "Previous Session | cycleTab:-1 | Ctrl+PageUp",
      "Next Session | cycleTab:1 | Ctrl+PageDown",
      "-",
  };
  // Titles and keys count from 1 but the command's argument counts from 0, so the third line is
  // "Session 3 | gotoTab:2 | Alt+3".
  for (int n = 1; n <= 9; ++n) {
    expected.push_back("Session " + std::to_string(n) + " | gotoTab:" + std::to_string(n - 1) +
                       " | Alt+" + std::to_string(n));
  }
  // These lines are added after the loop because the Window menu follows the nine session items,
  // and the comparison below depends on order.
  for (const char* line : {"> Window", "[Minimize] Minimize", "Maximize | zoomWindow | ", "-",
                           "Close Window | closeWindow | Ctrl+Shift+Alt+Q"}) {
    expected.push_back(line);
  }
  // The whole list is compared, order and separators included, so adding, moving or renaming an
  // item in the shipped layout means changing the list above too.
  EXPECT_EQ(describe(*bar), expected);

  // The standard items act on this system's keys and the Super forms alike, and show the first.
  const std::vector<std::pair<std::string, std::vector<std::string>>> standard = {
      {"Ctrl+Shift+C", {"Ctrl+Shift+C", "Cmd+C"}},
      {"Ctrl+Shift+V", {"Ctrl+Shift+V", "Shift+Help", "Cmd+V"}},
      {"Ctrl+Shift+H", {"Ctrl+Shift+H", "Cmd+H"}},
      {"Ctrl+Shift+M", {"Ctrl+Shift+M", "Cmd+M"}},
  };
  // The lines from describe don't carry the shortcuts, so they are gathered here from the items
  // directly beneath the top-level menus. Standard items without shortcuts are skipped; About is
  // one, which is why four pairs are expected for five standard items.
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  for (const Item& menu : bar->items) {
    for (const Item& item : menu.children) {
      if (item.kind == Item::Kind::Standard && !item.shortcuts.empty()) {
        seen.emplace_back(item.accelerator, item.shortcuts);
      }
    }
  }
  // The bar yields Hide before Copy while the expected pairs start with Copy. Sorting both sides
  // makes the check independent of where the items sit in the menus.
  std::ranges::sort(seen);
  auto want = standard;
  std::ranges::sort(want);
  EXPECT_EQ(seen, want);
}

// The same table as a Mac shows it keeps its own application and Window menu items; only there
// do Hide Others and Show All mean anything.
TEST(MenuBar, OnlyTheMacHasHideOthersShowAllAndZoom) {
  // A small table written here keeps the check apart from the shipped one. Its commands have no
  // keys, so the zoomWindow line ends without an accelerator on both systems.
  auto table = ot::keys::parse_command_table(R"({
    "commands": [{"id": "hide", "title": "Hide Ombrel Terminal", "native": "hide"},
                 {"id": "zoomWindow", "title": "Zoom Window", "menu": "Zoom"}],
    "menus": [{"title": "App", "items": ["hide", "@hideOthers", "@showAll"]},
              {"title": "Window", "items": ["zoomWindow"]}]})");
  ASSERT_TRUE(table) << table.error();
  const auto accelerators = ot::keys::menu_accelerators(*table, ot::keys::BindingMap{});
  // On the Mac the command's "menu" text takes the place of its title, giving "Zoom" rather than
  // "Zoom Window". The two @ tokens have no title in the table, so nothing follows their brackets.
  EXPECT_EQ(describe(ot::app::menu_bar_from(*table, accelerators, "mac")),
            (std::vector<std::string>{"> App", "[Hide] Hide Ombrel Terminal", "[HideOthers] ",
                                      "[ShowAll] ", "> Window", "Zoom | zoomWindow | "}));
  // From the same table and accelerators, the system name alone drops both @ items and turns the
  // zoomWindow label into "Maximize".
  EXPECT_EQ(describe(ot::app::menu_bar_from(*table, accelerators, "linux")),
            (std::vector<std::string>{"> App", "[Hide] Hide Ombrel Terminal", "> Window",
                                      "Maximize | zoomWindow | "}));
}

// Three tokens must disappear without an error or a gap: "ghost" has no command, "@nothing" names
// no standard item, and "A" differs in case from the id "a". The separator between them stays.
TEST(MenuBar, TokensThatNameNoCommandLeaveNoItem) {
  auto table = ot::keys::parse_command_table(R"({
    "commands": [{"id": "a", "title": "A", "keys": ["Cmd+A"]},
                 {"id": "c", "title": "Copy it", "native": "copy"}],
    "menus": [{"title": "M", "items": ["ghost", "a", "@nothing", "-", "@about", "A", "c"]}]})");
  ASSERT_TRUE(table) << table.error();
  const Menu bar =
      ot::app::menu_bar_from(*table, ot::keys::menu_accelerators(*table, ot::keys::BindingMap{}));
  // The native command "c" becomes a standard Copy item but keeps its own title, "Copy it". The
  // binding written "Cmd+A" is shown as "Super+A".
  EXPECT_EQ(describe(bar),
            (std::vector<std::string>{"> M", "A | a | Super+A", "-",
                                      "[About] About Ombrel Terminal", "[Copy] Copy it"}));
}

// A menu item shows one key press at most, so the bindings are tried in order until one fits. Here
// the chord is passed over and "Shift+Cmd+F" is shown as "Shift+Super+F".
TEST(MenuBar, AcceleratorsFollowTheBindingsAndChordsOrMouseButtonsGetNone) {
  TempDir dir;
  TestApp app;
  with_keys(app, dir, R"({"bindings": {"find": ["Cmd+K Cmd+F", "Shift+Cmd+F"]}})");
  // The bar has to be in the host before keys_set runs, since the later checks read the host's bar
  // and the test never installs another.
  app.menus().set_menu_bar(*ot::app::build_menu_bar(app));
  // The recorded bar is read afresh on each call, so the same lambda serves before and after the
  // change. The result of find_item is dereferenced unchecked, so the id must be one the bar
  // contains.
  auto shown = [&](const std::string& id) {
    return ot::menu::find_item(*app.recorded_menus().menu_bar(), id)->accelerator;
  };
  EXPECT_EQ(shown("find"), "Shift+Super+F") << "the first binding a menu can show";

  // split:row has a chord, a mouse button and a wheel turn, none of which a menu can show. For
  // zoomPane the first two bindings are passed over and "Ctrl+Z" is taken. The empty list for
  // clear takes its default away.
  const json overrides = json::parse(R"({"bindings": {
    "split:row": ["Cmd+K Cmd+S", "Alt+MouseMiddle", "Cmd+WheelUp"],
    "clear": [], "zoomPane": ["Fn+Cmd+Z", "Cmd+Delete", "Ctrl+Z"], "copy": ["Cmd+K Cmd+C"]}})");
  // keys_set replaces the whole set of overrides and doesn't merge into it: find is missing from
  // this set, so the binding it had from the file is gone afterwards.
  ASSERT_TRUE(invoke(app, ot::keys::keys_set, "keys_set", {{"overrides", overrides}}));
  EXPECT_EQ(shown("split:row"), "");
  EXPECT_EQ(shown("clear"), "");
  EXPECT_EQ(shown("zoomPane"), "Ctrl+Z");
  EXPECT_EQ(shown("find"), "Ctrl+Shift+F") << "back to its default";
  EXPECT_EQ(shown("newTab"), "Ctrl+Shift+T");
  // Index 2 is the Edit menu, after the application and Shell menus, and Copy is its first child.
  // A chord given to copy must not turn it into an ordinary command item.
  const Menu bar = *app.recorded_menus().menu_bar();
  EXPECT_EQ(bar.items[2].children[0].kind, Item::Kind::Standard) << "Copy stays standard";
  // The exact list also shows that making the state and installing the bar sent nothing: the
  // single event comes from keys_set and goes to every window without a payload.
  EXPECT_EQ(app.sent(), (std::vector<Sent>{{"*", "keys-changed", nullptr}}));
}

TEST(AppCommand, RefusalsAndWhatEachAppCommandDoesOnceTheTermsAreAccepted) {
  TestApp app;
  // The terms flag is not part of the application object, so a fresh TestApp doesn't reset it. A
  // test that depends on the flag sets it before running any command.
  ot::terms::set_terms_accepted(true);
  auto focused = app.add_window("term-1", true);
  auto caller = app.add_window("term-2");
  // Commands are sent as if from term-2 while term-1 has the focus, so a command acting on the
  // wrong one of the two shows up.
  auto run = [&](const std::string& id) {
    return invoke(app, ot::app::app_command, "app_command", {{"id", id}}, "term-2");
  };
  // A command that belongs to the page, such as split:row, is refused with the same words as an
  // unknown one, and ids are matched with their case: "Fullscreen" is not "fullscreen".
  for (const char* id : {"split:row", "showOmbrel", "nope", "Fullscreen", ""}) {
    auto refused = run(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), std::string(id) + " isn't a command the app carries out");
  }
  // A number for the id fails while the arguments are read, before any command is looked up, so
  // the error has another form. Just its beginning is compared.
  auto no_id = invoke(app, ot::app::app_command, "app_command", {{"id", 5}});
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().starts_with("invalid args `id` for command `app_command`: "));

  // A command that was carried out answers with null. Fullscreen is a toggle, so the second run
  // below has to bring the caller back to where it started.
  EXPECT_EQ(run("fullscreen"), json());
  EXPECT_TRUE(caller->fullscreen) << "the calling window, not the focused one";
  EXPECT_FALSE(focused->fullscreen);
  EXPECT_EQ(run("fullscreen"), json());
  EXPECT_FALSE(caller->fullscreen);

  EXPECT_EQ(run("newWindow"), json());
  EXPECT_EQ(app.opened, 1);
  EXPECT_EQ(run("hide"), json());
  EXPECT_EQ(app.hidden, 1);
  // The event carries "agentsKilled", not the id "agentsKill", and goes to every window. As the
  // list holds this one entry, fullscreen, newWindow and hide sent nothing.
  EXPECT_EQ(run("agentsKill"), json());
  EXPECT_EQ(app.sent(), (std::vector<Sent>{{"*", "cmd", "agentsKilled"}}));
}

TEST(AppCommand, WhileTheTermsArePendingOnlyShowHideFullScreenAndQuitAct) {
  TestApp app;
  ot::terms::set_terms_accepted(false);
  auto window = app.add_window("term-1", true);
  auto run = [&](const std::string& id) {
    return invoke(app, ot::app::app_command, "app_command", {{"id", id}});
  };
  // Commands held back by the pending terms still answer null, as if they had run. The caller gets
  // no error, so the counters and the event list are what show that nothing happened.
  EXPECT_EQ(run("newWindow"), json());
  EXPECT_EQ(run("agentsKill"), json());
  EXPECT_EQ(app.opened, 0);
  EXPECT_TRUE(app.sent().empty());
  // A command the app doesn't carry out is refused as usual; pending terms don't turn that error
  // into a silent null.
  EXPECT_EQ(run("split:row").error(), "split:row isn't a command the app carries out");
  EXPECT_EQ(run("fullscreen"), json());
  EXPECT_TRUE(window->fullscreen);
  EXPECT_EQ(run("hide"), json());
  EXPECT_EQ(app.hidden, 1);

  // Quitting before the terms ends the run at once, with nothing saved.
  EXPECT_EQ(run("quit"), json());
  // The run method of TestApp returns at once, so no main loop is turning and the GLib context has
  // to be stepped by hand for the exit to arrive. FALSE keeps a step from blocking when nothing is
  // ready, so the five-second limit can still end the wait.
  EXPECT_TRUE(ot::test::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return app.exit_code().has_value();
  }));
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(MenuEvent, PageCommandsGoToTheFocusedWindowAndNewSessionOpensOneWhenNoneIs) {
  TestApp app;
  ot::terms::set_terms_accepted(true);
  // The second argument is the label of the window whose menu was used. With no window at all
  // there is nobody to receive a page command.
  ot::app::on_menu_event(app, "", "split:row");
  EXPECT_TRUE(app.sent().empty()) << "no window: dropped";
  // newTab is the exception among page commands: with no window it opens one instead of being
  // dropped.
  ot::app::on_menu_event(app, "", "newTab");
  EXPECT_EQ(app.opened, 1);
  // Its label comes from the process's count of windows, which earlier tests move on.
  ASSERT_EQ(app.windows().size(), 1u);
  const std::string opened = app.windows().front()->label();

  app.add_window("term-5", true);
  // The menu used belongs to the first window, but term-5 has the focus and receives the command.
  // Focus comes before the menu's own window.
  ot::app::on_menu_event(app, opened, "gotoTab:3");
  // This one is addressed to every window whatever has the focus. The check below also shows that
  // opening a window for newTab sent no command to it.
  ot::app::on_menu_event(app, "", "agentsKill");
  EXPECT_EQ(app.sent(),
            (std::vector<Sent>{{"term-5", "cmd", "gotoTab:3"}, {"*", "cmd", "agentsKilled"}}));

  // Without any focus reported, the window whose menu was used takes the command.
  app.test_window("term-5")->focused = false;
  // Without clearing, the two earlier events would still stand in the list compared below.
  app.clear_sent();
  ot::app::on_menu_event(app, opened, "find");
  EXPECT_EQ(app.sent(), (std::vector<Sent>{{opened, "cmd", "find"}}));
}

TEST(MenuEvent, WhileTheTermsArePendingPageCommandsAreDropped) {
  TestApp app;
  ot::terms::set_terms_accepted(false);
  // The window has the focus and would receive the page commands, so the pending terms are the one
  // reason left for the empty event list.
  auto window = app.add_window("term-1", true);
  for (const char* id : {"split:row", "newTab", "newWindow", "agentsKill"}) {
    ot::app::on_menu_event(app, "term-1", id);
  }
  EXPECT_TRUE(app.sent().empty());
  EXPECT_EQ(app.opened, 0);
  // Full screen isn't held back by the pending terms, and it acts on the window directly without
  // sending an event.
  ot::app::on_menu_event(app, "term-1", "fullscreen");
  EXPECT_TRUE(window->fullscreen);
}

TEST(GlobalShortcut, WhatEachHotKeyDoes) {
  TestApp app;
  ot::terms::set_terms_accepted(false);
  // The window starts unfocused and minimized, so both changes checked below must come from the
  // hot keys.
  auto window = app.add_window("term-2");
  window->minimized = true;
  // The last argument tells a press from a release. While the terms are pending both ids have the
  // same effect, whatever they would do later.
  ot::app::on_global_shortcut("newWindow", app, true);
  ot::app::on_global_shortcut("newTab", app, true);
  EXPECT_EQ(app.opened, 0) << "before the terms a hot key only brings a window forward";
  EXPECT_TRUE(app.sent().empty());
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  // The application is shown once for each of the two presses, even though the first had already
  // brought the window forward.
  EXPECT_EQ(app.shown, 2);

  ot::terms::set_terms_accepted(true);
  ot::app::on_global_shortcut("newTab", app, false);
  EXPECT_TRUE(app.sent().empty()) << "a release does nothing";
  ot::app::on_global_shortcut("newTab", app, true);
  EXPECT_EQ(app.sent(), (std::vector<Sent>{{"term-2", "cmd", "newTab"}}));
  ot::app::on_global_shortcut("newWindow", app, true);
  EXPECT_EQ(app.opened, 1);
  // split:row isn't a command for a hot key, so the count stays at the one newTab event from
  // before. That also shows that newWindow sent nothing.
  ot::app::on_global_shortcut("split:row", app, true);
  EXPECT_EQ(app.sent().size(), 1u);
}

// A new window begins a session by itself, so sending newTab as well would ask for a second one.
// With a window already there, the event is sent instead.
TEST(GlobalShortcut, NewSessionWithNoWindowOpensOneThatStartsItsOwnSession) {
  TestApp app;
  ot::terms::set_terms_accepted(true);
  ot::app::on_global_shortcut("newTab", app, true);
  EXPECT_EQ(app.opened, 1);
  EXPECT_TRUE(app.sent().empty());
}

TEST(PaneMenu, EntriesEnabledStatesAndAccelerators) {
  TempDir dir;
  TestApp app;
  // The variable has to be absent, since a self-test run builds the menu without showing it and
  // there would be no popup to read.
  ot::test::put_env("OT_SMOKE", std::nullopt);
  // The three overrides cover a plain replacement (split:row), a chord that leaves the item with
  // no accelerator (closePane), and a chord added to a command whose fixed keys stay (copy).
  with_keys(app, dir, R"({"bindings": {"split:row": ["Cmd+E"], "closePane": ["Cmd+K Cmd+W"],
                          "copy": ["Cmd+K Cmd+C"]}})");
  app.add_window("term-3");
  // The recorder keeps all popups of the test, so the latest is the last in the list. The label
  // check ties the popup to the calling window.
  auto show = [&](bool selection, bool multi, bool zoomed) {
    auto r = invoke(app, ot::app::pane_menu, "pane_menu",
                    {{"selection", selection}, {"multi", multi}, {"zoomed", zoomed}}, "term-3");
    EXPECT_EQ(r, json()) << (r ? "" : r.error());
    auto popups = app.recorded_menus().popups();
    EXPECT_EQ(popups.back().window_label, "term-3");
    return describe(popups.back().menu);
  };
  // Copy is off without a selection, and Zoom is off with a single terminal that isn't zoomed.
  // Copy and Paste are ordinary command items here, with ids, unlike those in the menu bar.
  EXPECT_EQ(show(false, false, false), (std::vector<std::string>{
                                           "Copy | copy | Ctrl+Shift+C (off)",
                                           "Paste | paste | Ctrl+Shift+V",
                                           "Select All | selectAll | Ctrl+Shift+A",
                                           "-",
                                           "Clear | clear | Ctrl+Shift+K",
                                           "Find… | find | Ctrl+Shift+F",
                                           "-",
                                           "Split Right | split:row | Super+E",
                                           "Split Down | split:col | Ctrl+Shift+Alt+D",
                                           "Zoom Terminal | zoomPane | Ctrl+Shift+Enter (off)",
                                           "-",
                                           "Rename Terminal… | renameTerminal | Ctrl+Shift+F2",
                                           "Close Terminal | closePane | ",
                                       }));
  // Index 9 is the zoom entry, with the two separators before it counted. It is enabled here
  // although multi is false, so a zoomed terminal can be put back.
  const auto zoomed = show(true, false, true);
  EXPECT_EQ(zoomed[0], "Copy | copy | Ctrl+Shift+C");
  EXPECT_EQ(zoomed[9], "Unzoom Terminal | zoomPane | Ctrl+Shift+Enter");
  // Several terminals are enough to enable the entry, and the title stays "Zoom Terminal" because
  // it follows the zoomed flag alone.
  EXPECT_EQ(show(false, true, false)[9], "Zoom Terminal | zoomPane | Ctrl+Shift+Enter");

  // The values beside it have the right type, so the error must name `multi`, the argument that
  // can't be read.
  auto bad = invoke(app, ot::app::pane_menu, "pane_menu",
                    {{"selection", true}, {"multi", "yes"}, {"zoomed", false}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `multi` for command `pane_menu`: "));
}

TEST(PaneMenu, SelfTestRunsBuildTheMenuWithoutShowingIt) {
  TestApp app;
  ot::test::put_env("OT_SMOKE", "");
  // The command still answers null, so a caller can't tell from the answer that no popup was
  // shown.
  auto r = invoke(app, ot::app::pane_menu, "pane_menu",
                  {{"selection", true}, {"multi", true}, {"zoomed", false}});
  EXPECT_EQ(r, json());
  EXPECT_TRUE(app.recorded_menus().popups().empty());
  // No Keys state was put into this application. The item must still be built, just without an
  // accelerator.
  const Item item = ot::app::command_menu_item(app, "split:row", "Split Right", true);
  EXPECT_EQ(item.accelerator, "") << "no Keys state: no accelerator";
}

}  // namespace
