// The table as shipped, and what the core's reader takes from, and refuses in, a table's text.
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keys/binding.hpp"
#include "keys/command_table.hpp"

namespace {

using ot::keys::Command;
using ot::keys::command_table;
using ot::keys::find_command;
using ot::keys::parse_command_table;

TEST(ShippedTable, HoldsEveryCommandMenuAndReservedCombinationOnce) {
  const auto& table = command_table();
  EXPECT_EQ(table.commands.size(), 74u);
  EXPECT_EQ(table.reserved.size(), 26u);
  ASSERT_EQ(table.menus.size(), 6u);
  std::set<std::string> ids;
  for (const Command& c : table.commands) {
    EXPECT_TRUE(ids.insert(c.id).second) << "two commands " << c.id;
    for (const auto& list : {c.keys, c.fixed}) {
      for (const std::string& b : list) {
        EXPECT_EQ(ot::keys::canonical_binding(b), b) << c.id << " writes " << b;
      }
    }
  }
  for (const auto& r : table.reserved) EXPECT_EQ(ot::keys::canonical_binding(r.keys), r.keys);

  std::set<std::string> in_menus;
  for (const auto& menu : table.menus) {
    for (const std::string& item : menu.items) {
      if (item == "-" || item.starts_with('@')) continue;
      EXPECT_TRUE(find_command(item)) << menu.title << " names " << item;
      in_menus.insert(item);
    }
  }
  std::set<std::string> nowhere;
  for (const Command& c : table.commands) {
    if (!in_menus.contains(c.id)) nowhere.insert(c.id);
  }
  EXPECT_EQ(nowhere,
            (std::set<std::string>{"scrollTop", "scrollBottom", "scrollPageUp", "scrollPageDown",
                                   "prevPrompt", "nextPrompt", "wordLeft", "wordRight", "lineStart",
                                   "lineEnd", "deleteLine", "showOmbrel"}));
  EXPECT_EQ(table.menus[4].id, "pane");
  EXPECT_EQ(table.menus[4].title, "Terminal");
}

TEST(ShippedTable, CommandsTheCoreCarriesOutAndTheStandardItems) {
  std::set<std::string> app, global, native;
  for (const Command& c : command_table().commands) {
    if (c.app) app.insert(c.id);
    if (c.global) global.insert(c.id);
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
  EXPECT_EQ(hide->fixed, std::vector<std::string>{"Cmd+H"});
  EXPECT_TRUE(find_command("showOmbrel")->global_only);
  const Command* goto3 = find_command("gotoTab:2");
  ASSERT_TRUE(goto3);
  EXPECT_EQ(goto3->title, "Go to Session 3");
  EXPECT_EQ(goto3->label(), "Session 3");
  EXPECT_EQ(goto3->keys, std::vector<std::string>{"Cmd+3"});
  EXPECT_EQ(find_command("font:1")->keys, (std::vector<std::string>{"Cmd+=", "Shift+Cmd+="}));
}

TEST(FindCommand, MatchesTheIdExactly) {
  const Command* split = find_command("split:row");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->title, "Split Right");
  EXPECT_EQ(find_command("Split:row"), nullptr);
  EXPECT_EQ(find_command("split:row "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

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
  };
  for (const char* text : broken) EXPECT_FALSE(parse_command_table(text)) << text;
}

TEST(ParseCommandTableDeathTest, ABrokenCompiledInTableStopsTheProgram) {
  EXPECT_DEATH(ot::keys::parse_command_table_or_stop(R"({"commands": []})"),
               "^ui/commands.json is not a valid command table\n$");
}

TEST(CommandTableText, IsTheShippedFileWholeForThePage) {
  const auto page = nlohmann::json::parse(ot::keys::command_table_text());
  EXPECT_EQ(page.at("categories").size(), 7u);
  EXPECT_TRUE(page.at("about").is_string());
  EXPECT_EQ(page.at("commands")[0].at("category"), "Sessions");
}

}  // namespace
