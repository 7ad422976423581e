// The core's side of tests/fonts/font_cases.json: the value rules and a theme's font check. The
// page runs the same file against its own copy of the rules (tests/ui/fonts.test.js).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fonts/font_rules.hpp"
#include "user_themes/theme_font.hpp"

namespace {

using nlohmann::json;

json cases() {
  std::ifstream in(OT_FONT_CASES);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(FontCases, ValuesPassTheirRule) {
  const json all = cases();
  const std::pair<const char*, bool (*)(const json&)> rules[] = {
      {"family", [](const json& v) { return ot::fonts::valid_font_family(v); }},
      {"size", ot::fonts::valid_font_size},
      {"line", ot::fonts::valid_line_spacing},
      {"bold", [](const json& v) { return ot::fonts::bold_weight_check(v).has_value(); }},
  };
  for (const auto& [name, rule] : rules) {
    ASSERT_FALSE(all[name].empty()) << name;
    for (const auto& c : all[name])
      EXPECT_EQ(rule(c["value"]), c["ok"].get<bool>()) << name << " " << c["value"].dump();
  }
}

TEST(FontCases, ThemeFontsAreCheckedOrRefused) {
  for (const auto& c : cases()["theme"]) {
    const auto checked = ot::user_themes::check_theme_font(c["font"]);
    if (c["core"].contains("error")) {
      ASSERT_FALSE(checked) << c["font"].dump();
      EXPECT_EQ(checked.error(), c["core"]["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(checked) << c["font"].dump() << ": " << checked.error();
    // The member order is part of the answer: family before size.
    EXPECT_EQ(checked->font.dump(), nlohmann::ordered_json(c["core"]["font"]).dump());
    EXPECT_EQ(json(checked->notes), c["core"]["notes"]);
  }
}

// A family written by code (not parsed) can hold bytes that are not UTF-8.
TEST(FontRules, FamilyBytesMustBeUtf8) {
  EXPECT_FALSE(ot::fonts::valid_font_family(std::string_view("Mono\xff")));
  EXPECT_FALSE(ot::fonts::valid_font_family(json(std::string("Mono\xc3"))));
}

}  // namespace
