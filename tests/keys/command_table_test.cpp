// The table as shipped, and what the core's reader takes from, and refuses in, a table's text.
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform_text.hpp"
#include "keys/binding.hpp"
#include "keys/command_table.hpp"

namespace {

using ot::keys::Command;
using ot::keys::command_table;
using ot::keys::find_command;
using ot::keys::parse_command_table;

// Pins down the shipped command table and the reader that builds it from JSON. The shipped-table
// tests look at the parsed result: unique ids, canonical bindings, menu items that resolve, and
// this system's defaults. The reader tests feed small JSON texts to parse_command_table to show
// what it ignores, what it refuses and how a system's block is merged into the commands. Another
// test reads the JSON handed to the page, which must match the same merged table. Many
// expectations are exact counts or sets, so a change to the shipped table usually needs a matching
// change here.
TEST(ShippedTable, HoldsEveryCommandMenuAndReservedCombinationOnce) {
  const auto& table = command_table();
  EXPECT_EQ(table.commands.size(), 74u);
  EXPECT_EQ(table.reserved.size(), 72u) << "this system's list, in place of the Mac's 26";
  ASSERT_EQ(table.menus.size(), 6u);
  std::set<std::string> ids;
  for (const Command& c : table.commands) {
    EXPECT_TRUE(ids.insert(c.id).second) << "two commands " << c.id;
    // Both lists are checked alike; the braces copy them into a temporary list for the loop.
    for (const auto& list : {c.keys, c.fixed}) {
      for (const std::string& b : list) {
        EXPECT_EQ(ot::keys::canonical_binding(b), b) << c.id << " writes " << b;
      }
    }
  }
  // Reserved combinations must be canonical because the defaults test further down looks bindings
  // up among them by plain text.
  for (const auto& r : table.reserved) EXPECT_EQ(ot::keys::canonical_binding(r.keys), r.keys);

  std::set<std::string> in_menus;
  for (const auto& menu : table.menus) {
    for (const std::string& item : menu.items) {
      // A "-" or an item starting with "@" isn't a command id, so it isn't looked up.
      if (item == "-" || item.starts_with('@')) continue;
      EXPECT_TRUE(find_command(item)) << menu.title << " names " << item;
      in_menus.insert(item);
    }
  }
  std::set<std::string> nowhere;
  for (const Command& c : table.commands) {
    if (!in_menus.contains(c.id)) nowhere.insert(c.id);
  }
  // The exact set of commands that no menu names. A new command without a menu item fails here
  // until it is added to this list, and so does one listed here that gains an item.
  EXPECT_EQ(nowhere,
            (std::set<std::string>{"scrollTop", "scrollBottom", "scrollPageUp", "scrollPageDown",
                                   "prevPrompt", "nextPrompt", "wordLeft", "wordRight", "lineStart",
                                   "lineEnd", "deleteLine", "showOmbrel"}));
  // The position is fixed as well as the text, and the id stays "pane" although the title says
  // Terminal.
  EXPECT_EQ(table.menus[4].id, "pane");
  EXPECT_EQ(table.menus[4].title, "Terminal");
}

TEST(ShippedTable, CommandsTheCoreCarriesOutAndTheStandardItems) {
  std::set<std::string> app, global, native;
  for (const Command& c : command_table().commands) {
    if (c.app) app.insert(c.id);
    if (c.global) global.insert(c.id);
    // The id and the native name are joined into one string, so the set checks the pairing and not
    // just which commands have one.
    if (c.native) native.insert(c.id + "=" + *c.native);
  }
  EXPECT_EQ(app, (std::set<std::string>{"newWindow", "fullscreen", "showOmbrel", "agentsKill",
                                        "hide", "quit"}));
  EXPECT_EQ(global, (std::set<std::string>{"newTab", "newWindow", "showOmbrel"}));
  EXPECT_EQ(native,
            (std::set<std::string>{"copy=copy", "paste=paste", "minimize=minimize", "hide=hide"}));
  const Command* hide = find_command("hide");
  ASSERT_TRUE(hide);
  EXPECT_EQ(hide->label(), "Hide Ombrel Terminal");
  EXPECT_EQ(hide->fixed, (std::vector<std::string>{"Ctrl+Shift+H", "Cmd+H"}));
  EXPECT_TRUE(find_command("showOmbrel")->global_only);
  // The id counts from 0 and the title from 1, so gotoTab:2 is Session 3 and its key is Alt+3. The
  // label is a text of its own, without the title's "Go to".
  const Command* goto3 = find_command("gotoTab:2");
  ASSERT_TRUE(goto3);
  EXPECT_EQ(goto3->title, "Go to Session 3");
  EXPECT_EQ(goto3->label(), "Session 3");
  EXPECT_EQ(goto3->keys, (std::vector<std::string>{"Alt+3", "Cmd+3"}));
  EXPECT_EQ(
      find_command("font:1")->keys,
      (std::vector<std::string>{"Ctrl+=", "Ctrl+Shift+=", "Ctrl+NumAdd", "Cmd+=", "Shift+Cmd+="}));
}

TEST(FindCommand, MatchesTheIdExactly) {
  const Command* split = find_command("split:row");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->title, "Split Right");
  EXPECT_EQ(find_command("Split:row"), nullptr);
  EXPECT_EQ(find_command("split:row "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

// The wrong types here, such as a number for category or a string for terminal, sit in fields the
// core's reader doesn't use, so they do no harm. Menu items are kept as written: "b" and
// "@nothing" name no command, and all four items still come through. The reserved list may be left
// out.
TEST(ParseCommandTable, TakesWhatItDeclaresAndIgnoresTheRest) {
  auto table = parse_command_table(R"({
    "about": 5, "categories": "not read", "extra": [1],
    "commands": [{"id": "a", "title": "A", "category": 7, "terminal": "yes", "repeat": null,
                  "keys": ["Cmd+A"], "app": true, "unknown": {}}],
    "menus": [{"title": "M", "items": ["a", "-", "@nothing", "b"]}]
  })");
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(table->reserved.empty());
  ASSERT_EQ(table->commands.size(), 1u);
  EXPECT_TRUE(table->commands[0].app);
  EXPECT_FALSE(table->commands[0].global);
  EXPECT_EQ(table->menus[0].items.size(), 4u);
}

TEST(ParseCommandTable, RefusesMissingPartsAndWrongTypes) {
  // Each text has one thing wrong: a required part missing, a value of the wrong type, or JSON
  // that is cut short. The platform cases put the mistake in the linux block, the one this system
  // reads, where a command's keys must be a list and fixed must be an object.
  const char* const broken[] = {
      R"({"menus": []})",
      R"({"commands": []})",
      R"({"commands": {}, "menus": []})",
      R"({"commands": [{"title": "A"}], "menus": []})",
      R"({"commands": [{"id": "a"}], "menus": []})",
      R"({"commands": [{"id": "a", "title": "A", "keys": "Cmd+A"}], "menus": []})",
      R"({"commands": [{"id": "a", "title": "A", "keys": [5]}], "menus": []})",
      R"({"commands": [{"id": "a", "title": "A", "app": "true"}], "menus": []})",
      R"({"commands": [{"id": 1, "title": "A"}], "menus": []})",
      R"({"commands": [], "menus": [{"items": []}]})",
      R"({"commands": [], "menus": [{"title": "M"}]})",
      R"({"commands": [], "menus": [], "reserved": [{"keys": "Cmd+Tab"}]})",
      R"({"commands": [], "menus": [], "reserved": [{"why": "x"}]})",
      R"([])",
      R"({"commands": [], "menus": [])",
      R"({"commands": [], "menus": [], "platforms": []})",
      R"({"commands": [], "menus": [], "platforms": {"linux": 5}})",
      R"({"commands": [{"id": "a", "title": "A"}], "menus": [],
          "platforms": {"linux": {"keys": {"a": "Ctrl+A"}}}})",
      R"({"commands": [], "menus": [], "platforms": {"linux": {"fixed": []}}})",
  };
  for (const char* text : broken) EXPECT_FALSE(parse_command_table(text)) << text;
}

TEST(ParseCommandTableDeathTest, ABrokenCompiledInTableStopsTheProgram) {
  // The call runs in a child process, whose error output is matched against the pattern. The ^ and
  // $ leave no room for other output around the message.
  EXPECT_DEATH(ot::keys::parse_command_table_or_stop(R"({"commands": []})"),
               "^ui/commands.json is not a valid command table\n$");
}

TEST(CommandTableText, IsTheShippedFileWholeForThePageAsThisSystemUsesIt) {
  const auto& page = ot::keys::command_table_json();
  // The page's copy keeps categories and about, which the core's reader passes over.
  EXPECT_EQ(page.at("categories").size(), 7u);
  EXPECT_TRUE(page.at("about").is_string());
  EXPECT_EQ(page.at("commands")[0].at("category"), "Sessions");
  // The Linux binding has already been put before the command's own, so the page needs no merging
  // of its own and the platforms block is gone.
  EXPECT_EQ(page.at("commands")[0].at("keys"), nlohmann::json({"Ctrl+Shift+T", "Cmd+T"}));
  EXPECT_FALSE(page.contains("platforms"));
  EXPECT_EQ(page.at("reserved").size(), command_table().reserved.size());
}

// The core writes keys for a person as the page does: the shared table's "shown" cases.
TEST(ShownBinding, WritesKeysTheLinuxWay) {
  std::ifstream in(OT_BINDING_CASES);
  const auto cases = nlohmann::json::parse(in).at("shown");
  // With no cases the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto shown = ot::keys::shown_binding(c.at("text").get<std::string>());
    // A null marks a text that has no shown form; the function must then return nothing rather
    // than the text itself.
    if (c.at("linux").is_null()) {
      EXPECT_FALSE(shown) << c;
    } else {
      EXPECT_EQ(shown, c.at("linux").get<std::string>()) << c;
    }
  }
}

// Each system's bindings come first and a binding both name is kept once, where the system puts
// it; a system the table doesn't name gets the commands' own; the Mac's reserved list gives way.
TEST(ParseCommandTable, PutsTheSystemsOwnBindingsFirst) {
  // For linux, command a starts with ctrl+shift+a and Alt+A, then takes its own Cmd+A; its own
  // Ctrl+Shift+A is dropped as the same binding in another case, and the system's spelling stays.
  // Command n has no keys of its own and gets F5. The entry for ghost matches no command and
  // doesn't make the table invalid.
  const char* text = R"({
    "commands": [{"id": "a", "title": "A", "keys": ["Cmd+A", "Ctrl+Shift+A"]},
                 {"id": "c", "title": "C", "fixed": ["Cmd+C"], "native": "copy"},
                 {"id": "n", "title": "N"}],
    "reserved": [{"keys": "Cmd+Space", "why": "opens Spotlight"}],
    "menus": [],
    "platforms": {"linux": {"keys": {"a": ["ctrl+shift+a", "Alt+A"], "n": ["F5"], "ghost": ["F6"]},
                            "fixed": {"c": ["Ctrl+Shift+C"]},
                            "reserved": [{"keys": "Alt+Tab", "why": "switches windows"}]},
                  "other": {"keys": {"a": ["F1"]}}}})";
  auto linux_table = parse_command_table(text, "linux");
  ASSERT_TRUE(linux_table) << linux_table.error();
  EXPECT_EQ(linux_table->commands[0].keys,
            (std::vector<std::string>{"ctrl+shift+a", "Alt+A", "Cmd+A"}));
  EXPECT_EQ(linux_table->commands[1].fixed, (std::vector<std::string>{"Ctrl+Shift+C", "Cmd+C"}));
  EXPECT_EQ(linux_table->commands[2].keys, std::vector<std::string>{"F5"});
  // The system's reserved list replaces the shared one as a whole: Cmd+Space is gone, not joined
  // by Alt+Tab.
  ASSERT_EQ(linux_table->reserved.size(), 1u);
  EXPECT_EQ(linux_table->reserved[0].keys, "Alt+Tab");

  // The table has no mac block, so the commands' own lists and the shared reserved list stand
  // unchanged.
  auto mac = parse_command_table(text, "mac");
  ASSERT_TRUE(mac) << mac.error();
  EXPECT_EQ(mac->commands[0].keys, (std::vector<std::string>{"Cmd+A", "Ctrl+Shift+A"}));
  EXPECT_EQ(mac->reserved[0].keys, "Cmd+Space");
  EXPECT_FALSE(ot::keys::platform_table_json(text, "mac").contains("platforms"));
}

// The texts that name a command's key say the key this system binds it to by default, written
// its way: an agent told "Agent Access, <key>" finds the panel with it.
TEST(ShippedTable, TextsNamingTheAgentAccessKeyNameItsDefault) {
  const Command* agents = find_command("agents");
  // Must stop the test when it fails, since front() below needs a command with at least one key.
  ASSERT_TRUE(agents && !agents->keys.empty());
  EXPECT_EQ(ot::keys::shown_binding(agents->keys.front()),
            std::string(ot::core::platform_text(ot::core::Text::AgentAccessKey)));
  EXPECT_EQ(ot::core::platform_text(ot::core::Text::AgentAccessKey, "mac"), "\u2318\u2325A");
}

// This system's defaults: the standard set Linux terminals share, every default distinct, none
// that the shell needs (plain Ctrl or Alt with a letter) or that GNOME or KDE take, and every
// command with a default reachable without Super.
TEST(ShippedTable, ThisSystemsDefaultsAreLinuxTerminalKeys) {
  // Returns the shown form of the binding a command displays: the first of its fixed list, or of
  // its keys when fixed is empty. It returns an empty string for an unknown command or one without
  // bindings. The check is an EXPECT because an ASSERT can't be used in a function that returns a
  // value.
  const auto first = [](const char* id) {
    const Command* c = find_command(id);
    EXPECT_TRUE(c) << id;
    if (!c) return std::string();
    const auto& list = c->fixed.empty() ? c->keys : c->fixed;
    return list.empty() ? std::string() : ot::keys::shown_binding(list.front()).value_or("");
  };
  const std::pair<const char*, const char*> standard[] = {
      {"copy", "Ctrl+Shift+C"},
      {"paste", "Ctrl+Shift+V"},
      {"selectAll", "Ctrl+Shift+A"},
      {"newTab", "Ctrl+Shift+T"},
      {"newWindow", "Ctrl+Shift+N"},
      {"closePane", "Ctrl+Shift+W"},
      {"quit", "Ctrl+Shift+Q"},
      {"find", "Ctrl+Shift+F"},
      {"cycleTab:1", "Ctrl+PageDown"},
      {"cycleTab:-1", "Ctrl+PageUp"},
      {"gotoTab:0", "Alt+1"},
      {"gotoTab:8", "Alt+9"},
      {"font:1", "Ctrl+="},
      {"font:-1", "Ctrl+-"},
      {"font:0", "Ctrl+0"},
      {"fullscreen", "F11"},
      {"scrollTop", "Ctrl+Shift+Home"},
      {"scrollBottom", "Ctrl+Shift+End"},
      {"scrollPageUp", "Shift+PageUp"},
      {"scrollPageDown", "Shift+PageDown"},
  };
  for (const auto& [id, shown] : standard) EXPECT_EQ(first(id), shown) << id;
  // The table writes the Insert key as Help, and shown_binding turns it back into Insert for
  // people.
  EXPECT_EQ(find_command("paste")->fixed[1], "Shift+Help") << "Shift+Insert pastes too";
  EXPECT_EQ(ot::keys::shown_binding("Shift+Help"), "Shift+Insert");
  EXPECT_EQ(find_command("font:1")->keys[1], "Ctrl+Shift+=") << "Ctrl++ on a US keyboard";

  // Reads the unmerged text, because in the merged table the Linux bindings can no longer be told
  // from the Super ones that follow them.
  const auto own = nlohmann::json::parse(ot::keys::command_table_text());
  const auto& linux_keys = own.at("platforms").at("linux");
  std::set<std::string> taken;
  for (const auto& r : command_table().reserved) taken.insert(r.keys);
  std::set<std::string> seen;
  for (const char* field : {"keys", "fixed"}) {
    for (const auto& [id, list] : linux_keys.at(field).items()) {
      EXPECT_TRUE(find_command(id)) << id;
      for (const auto& binding : list) {
        const std::string text = binding.get<std::string>();
        const auto steps = ot::keys::parse_binding(text);
        ASSERT_TRUE(steps) << text;
        EXPECT_EQ(ot::keys::canonical_binding(text), text) << id << " writes " << text;
        // The set spans both keys and fixed, so a binding in one list also clashes with the same
        // binding in the other.
        EXPECT_TRUE(seen.insert(text).second) << text << " is two commands' default";
        EXPECT_FALSE(taken.contains(text)) << text << " (" << id << ") is the desktop's";
        const auto& step = steps->front();
        EXPECT_FALSE(step.has(ot::keys::Modifier::Cmd)) << text;
        const bool letter = step.key.size() == 1 && step.key[0] >= 'A' && step.key[0] <= 'Z';
        // Compares the whole set of modifiers, so only Ctrl alone or Alt alone matches. Ctrl+C
        // would fail, Ctrl+Shift+C passes because Shift is in the set too, and Alt+1 passes
        // because 1 isn't a letter.
        const bool lone_ctrl_or_alt = step.modifiers == unsigned(ot::keys::Modifier::Ctrl) ||
                                      step.modifiers == unsigned(ot::keys::Modifier::Alt);
        EXPECT_FALSE(letter && lone_ctrl_or_alt) << text << " belongs to the shell";
      }
    }
  }
  // Distinct from every other binding a command has by default, Super forms included.
  std::map<std::string, std::string> owner;
  for (const Command& c : command_table().commands) {
    for (const auto& list : {c.keys, c.fixed}) {
      for (const std::string& b : list) {
        // emplace leaves an existing entry alone and returns it, so the message can name both
        // commands. The same command may hold a binding in both its lists.
        auto [it, fresh] = owner.emplace(b, c.id);
        EXPECT_TRUE(fresh || it->second == c.id) << b << ": " << it->second << " and " << c.id;
      }
    }
    // The same choice of list as in the helper above: Super forms may follow, but the first
    // binding, the one that is displayed, must work without Super.
    const auto& list = c.fixed.empty() ? c.keys : c.fixed;
    if (!list.empty()) {
      EXPECT_FALSE(ot::keys::parse_binding(list.front())->front().has(ot::keys::Modifier::Cmd))
          << c.id << " shows " << list.front();
    }
  }
}

}  // namespace
