// Reading the person's overrides (leniently from the file, strictly from the page), the exact
// file a save writes, and a command's bindings once the overrides are laid over the defaults.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keys/command_table.hpp"
#include "keys/overrides.hpp"

namespace {

using nlohmann::json;
using ot::keys::BindingMap;
using ot::keys::parse_overrides;

// A wrong type at the top or in a whole section leaves nothing to keep, so even the lenient
// reading fails. The last case has a good "bindings" section and still fails because of "global".
TEST(ParseOverrides, ValuesThatFailWholeWhetherStrictOrNot) {
  const std::pair<json, std::string> cases[] = {
      {json::array(), "keybindings.json must hold a JSON object"},
      {json("text"), "keybindings.json must hold a JSON object"},
      {json{{"bindings", json::array()}}, "\"bindings\" must be an object of command ids"},
      {json{{"bindings", json::object()}, {"global", 5}},
       "\"global\" must be an object of command ids"},
  };
  for (const auto& [value, message] : cases) {
    for (bool strict : {false, true}) {
      auto read = parse_overrides(value, strict);
      ASSERT_FALSE(read) << value;
      EXPECT_EQ(read.error(), message);
    }
  }
}

TEST(ParseOverrides, LeavesOutBadEntriesAndElementsWithAProblemEach) {
  // The entries are chosen one per rule: a number for a binding, a string where a list belongs,
  // nine bindings in clear against the limit of eight, and exactly eight in selectAll, which pass.
  const json file = json::parse(R"({
    "about": "ignored", "colour": "ignored too",
    "bindings": {
      "nope": ["Cmd+E"],
      "split:row": [5],
      "split:col": ["cmd+e", "Command+E", "Cmd+K Cmd+T", "Cmd+K Cmd+Q Cmd+X"],
      "closePane": [],
      "find": "Cmd+F",
      "clear": ["A","B","C","D","E","F","G","H","I"],
      "selectAll": ["1","2","3","4","5","6","7","8"]
    },
    "global": {
      "split:row": ["Ctrl+Alt+Cmd+S"],
      "newTab": ["Shift+K", "Cmd+Space", "Ctrl+Alt+Cmd+T"],
      "newWindow": [],
      "showOmbrel": ["Shift+K"]
    }
  })");
  auto read = parse_overrides(file, false);
  ASSERT_TRUE(read) << read.error();
  // "cmd+e" and "Command+E" both become "Cmd+E" and are kept once, and the three-step chord is
  // left out. An empty list is kept because it removes a default. split:row has no good element
  // left and is absent altogether, so its default stays.
  EXPECT_EQ(read->bindings, (BindingMap{{"closePane", {}},
                                        {"selectAll", {"1", "2", "3", "4", "5", "6", "7", "8"}},
                                        {"split:col", {"Cmd+E", "Cmd+K Cmd+T"}}}));
  // Unlike in "bindings", an empty list leaves no entry here, and it causes no problem either.
  EXPECT_EQ(read->global, (BindingMap{{"newTab", {"Ctrl+Alt+Cmd+T"}}}));
  // Problems come section by section, ordered by command id and not by place in the file. The last
  // one concerns the command itself, so its binding isn't reported separately.
  EXPECT_EQ(read->problems,
            (std::vector<std::string>{
                "\"clear\" needs a list of up to 8 bindings",
                "\"find\" needs a list of up to 8 bindings",
                "unknown command \"nope\"",
                "\"Cmd+K Cmd+Q Cmd+X\" for \"split:col\" isn't a key binding",
                "\"\" for \"split:row\" isn't a key binding",
                "global \"Shift+K\" for \"newTab\": a global hotkey needs Ctrl, Alt or Super (or "
                "an F-key), or it would take that key from every app",
                "global \"Cmd+Space\" for \"newTab\": the desktop uses it: it switches the input "
                "source",
                "global \"Shift+K\" for \"showOmbrel\": a global hotkey needs Ctrl, Alt or Super "
                "(or an F-key), or it would take that key from every app",
                "\"split:row\" can't have a global hotkey",
            }));

  // The strict reading meets the same problems but returns no overrides at all; its error is the
  // lenient list joined with "; ".
  auto strict = parse_overrides(file, true);
  ASSERT_FALSE(strict);
  std::string all;
  for (const std::string& p : read->problems) all += (all.empty() ? "" : "; ") + p;
  EXPECT_EQ(strict.error(), all);
}

TEST(ParseOverrides, StrictAcceptsAGoodSetUnchanged) {
  auto read = parse_overrides(
      json{{"bindings", {{"split:row", {"Cmd+E"}}}}, {"global", {{"showOmbrel", {"F5"}}}}}, true);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->problems.empty());
  // "F5" needs no modifier as a global hotkey because it is an F-key; a plain "Shift+K" is
  // refused.
  EXPECT_EQ(read->global, (BindingMap{{"showOmbrel", {"F5"}}}));
}

TEST(KeybindingsFileText, IsTheHeaderThenBothSectionsInByteOrder) {
  // "Find" comes before "closePane" because capitals sort before small letters in byte order.
  // Bindings within a list keep the order given, and the empty list is written out so that the
  // removal survives a reload.
  const std::string text = ot::keys::keybindings_file_text(
      {{"split:row", {"Cmd+E", "Alt+MouseMiddle"}}, {"closePane", {}}, {"Find", {"F1"}}}, {});
  EXPECT_EQ(text,
            "{\n"
            "  \"about\": \"Your changes to Ombrel Terminal's key bindings; everything else uses "
            "the defaults. Edit it here or in Key Bindings (Ctrl+Shift+Alt+,); Ombrel reloads it "
            "when it changes. A command's list replaces its default bindings ([] removes them). "
            "Bindings look like \\\"Ctrl+Shift+D\\\", \\\"Ctrl+Shift+K Ctrl+Shift+T\\\" (a "
            "chord), \\\"Alt+MouseMiddle\\\" or \\\"Cmd+WheelUp\\\" (Cmd is the Super key). "
            "See docs/keybindings.md.\",\n"
            "  \"bindings\": {\n"
            "    \"Find\": [\n"
            "      \"F1\"\n"
            "    ],\n"
            "    \"closePane\": [],\n"
            "    \"split:row\": [\n"
            "      \"Cmd+E\",\n"
            "      \"Alt+MouseMiddle\"\n"
            "    ]\n"
            "  },\n"
            "  \"global\": {}\n"
            "}\n");
}

TEST(EffectiveBindings, FixedFirstThenTheOverrideOrTheCanonicalDefaults) {
  using ot::keys::effective_bindings;
  using ot::keys::find_command;
  // copy has fixed bindings, so its override is added after them. split:row has none, and its
  // empty list leaves it without any binding.
  const BindingMap overrides{{"copy", {"Cmd+K Cmd+C"}}, {"split:row", {}}};
  EXPECT_EQ(effective_bindings(*find_command("copy"), overrides),
            (std::vector<std::string>{"Ctrl+Shift+C", "Cmd+C", "Cmd+K Cmd+C"}));
  EXPECT_EQ(effective_bindings(*find_command("split:row"), overrides), std::vector<std::string>{});
  EXPECT_EQ(
      effective_bindings(*find_command("font:1"), overrides),
      (std::vector<std::string>{"Ctrl+=", "Ctrl+Shift+=", "Ctrl+NumAdd", "Cmd+=", "Shift+Cmd+="}));
  EXPECT_EQ(effective_bindings(*find_command("hide"), {}),
            (std::vector<std::string>{"Ctrl+Shift+H", "Cmd+H"}));

  // A command made by hand shows how defaults are cleaned up: modifiers are put in order and
  // spelled the standard way, "f07" becomes "F7", and "Cmd+", which names no key, is left out.
  ot::keys::Command odd;
  odd.id = "odd";
  odd.keys = {"cmd+shift+x", "Cmd+", "f07"};
  EXPECT_EQ(effective_bindings(odd, {}), (std::vector<std::string>{"Shift+Cmd+X", "F7"}));
}

}  // namespace
