// The grammar against the table of cases the page's copy of it runs too, with the accelerator a
// menu can show and the problem a hand-edited file gets for a text that isn't a binding; and
// the rules for system-wide hot keys built on it.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keys/binding.hpp"
#include "keys/command_table.hpp"
#include "keys/global_hotkeys.hpp"
#include "keys/overrides.hpp"

namespace {

using nlohmann::json;
using ot::keys::binding_accelerator;
using ot::keys::canonical_binding;

// Runs the binding parser, its canonical and accelerator forms, the overrides reader and the
// global hot key check over tables of texts. This helper reads the shared JSON file afresh on each
// call and returns its cases, where a null canonical form marks a text that must be refused. The
// first two tests walk the same cases, one for what the grammar returns and one for the problem
// reported to the person. The hot key test then compares accepted bindings with the canonical form
// that the first test pins down.
json shared_cases() {
  std::ifstream in(OT_BINDING_CASES);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).at("cases");
}

std::optional<std::string> text_or_none(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

TEST(BindingGrammar, EveryCaseOfTheSharedTable) {
  const json cases = shared_cases();
  // Guards against a cut-down table, with which the loop below would pass while checking little or
  // nothing.
  ASSERT_GT(cases.size(), 50u);
  for (const json& c : cases) {
    const std::string text = c.at("text");
    const std::optional<std::string> expected = text_or_none(c.at("canonical"));
    EXPECT_EQ(canonical_binding(text), expected) << text;
    // Parsing and canonicalising must agree on which texts are bindings at all.
    EXPECT_EQ(ot::keys::parse_binding(text).has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(binding_accelerator(text), text_or_none(c.at("accelerator"))) << text;
      EXPECT_EQ(canonical_binding(*expected), expected) << "canonical forms are fixed points";
    } else {
      EXPECT_EQ(binding_accelerator(text), std::nullopt) << text;
    }
  }
}

// A hand edit with a text that isn't a binding names it as written, whatever it holds.
TEST(BindingGrammar, EveryRefusedCaseIsNamedAsWrittenInTheFilesProblem) {
  for (const json& c : shared_cases()) {
    if (!c.at("canonical").is_null()) continue;
    const std::string text = c.at("text");
    auto read = ot::keys::parse_overrides(json{{"bindings", {{"split:row", {text}}}}}, false);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->problems,
              std::vector<std::string>{"\"" + text + "\" for \"split:row\" isn't a key binding"});
    // A list whose only text is refused leaves no entry for the command, rather than an empty one.
    EXPECT_FALSE(read->bindings.contains("split:row")) << text;
  }
}

TEST(BindingGrammar, StepsCarryTheirModifiersAsASet) {
  // Modifiers come in mixed case and order, and two spaces part the steps; text() still writes
  // them in one fixed order, so fn+cmd+ALT+k becomes Alt+Cmd+Fn+K.
  auto steps = ot::keys::parse_binding("fn+cmd+ALT+k  shift+t");
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_TRUE((*steps)[0].has(ot::keys::Modifier::Fn));
  EXPECT_FALSE((*steps)[0].has(ot::keys::Modifier::Shift));
  EXPECT_EQ((*steps)[0].text(), "Alt+Cmd+Fn+K");
  EXPECT_EQ((*steps)[1].text(), "Shift+T");
}

TEST(GlobalHotkeyRules, WhichBindingsMayBeHotKeys) {
  const auto& table = ot::keys::command_table();
  const std::string not_one_key =
      "a global hotkey must be one key with modifiers (no chord, mouse button or fn)";
  const std::string no_modifier =
      "a global hotkey needs Ctrl, Alt or Super (or an F-key), or it would take that key from "
      "every app";
  // Shift alone doesn't count as a modifier, so Shift+K is refused like K. The last three have an
  // allowed shape and are refused only because the desktop has them; alt+cmd+h shows that this
  // doesn't depend on how the text is written.
  const std::pair<const char*, std::string> refused[] = {
      {"Shift+K", no_modifier},
      {"K", no_modifier},
      {"Cmd+K Cmd+T", not_one_key},
      {"F21", not_one_key},
      {"Fn+Cmd+K", not_one_key},
      {"Alt+MouseMiddle", not_one_key},
      {"Cmd+Delete", not_one_key},
      {"Super+Space", "the desktop uses it: it switches the input source"},
      {"alt+cmd+h", "the desktop uses it: it is Hide Others in the app menu"},
      {"Alt+Tab", "the desktop uses it: it switches windows"},
  };
  for (const auto& [binding, reason] : refused) {
    auto checked = ot::keys::check_global_hotkey(table, binding);
    ASSERT_FALSE(checked) << binding;
    EXPECT_EQ(checked.error(), reason) << binding;
  }
  for (const char* ok : {"Ctrl+Alt+Cmd+Q", "F5", "Shift+F20", "Ctrl+Shift+F5"}) {
    auto checked = ot::keys::check_global_hotkey(table, ok);
    // The streamed error() is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(checked) << ok << ": " << checked.error();
    EXPECT_EQ(*checked, *canonical_binding(ok));
  }
}

}  // namespace
