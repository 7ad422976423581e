// The built-in catalogue: the compiled-in script agrees with the derivation, lookups by key and
// old key are exact, the key rule, and a spoiled or incomplete script or palette data.
#include <gtest/gtest.h>

#include <string>

#include "user_themes/catalogue.hpp"

namespace ut = ot::user_themes;

namespace {

// A text that lacks `from` records a failure and comes back unchanged, so the calling test runs
// on. One occurrence is replaced, the first, and later ones stay.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The size check guards the indexing below. ASSERT_EQ leaves this helper and not the test that
// called it. Aliases and palettes are not compared.
void expect_same_colours(const ut::BuiltinThemes& a, const ut::BuiltinThemes& b) {
  ASSERT_EQ(a.themes.size(), b.themes.size());
  for (size_t i = 0; i < a.themes.size(); ++i) {
    EXPECT_EQ(a.themes[i].first, b.themes[i].first);
    EXPECT_EQ(a.themes[i].second.css, b.themes[i].second.css) << a.themes[i].first;
    EXPECT_EQ(a.themes[i].second.term, b.themes[i].second.term) << a.themes[i].first;
    EXPECT_EQ(a.themes[i].second.swatch, b.themes[i].second.swatch) << a.themes[i].first;
    EXPECT_EQ(a.themes[i].second.dark, b.themes[i].second.dark) << a.themes[i].first;
  }
}

}  // namespace

TEST(Catalogue, ScriptHoldsWhatTheDerivationGives) {
  const auto& cat = ut::builtin_theme_catalogue();
  ASSERT_EQ(cat.themes.size(), 33u);
  EXPECT_EQ(cat.aliases.size(), 33u);
  // Both calls must hand out the same object, so pointers got from find stay comparable between
  // calls.
  EXPECT_EQ(&cat, &ut::builtin_theme_catalogue());
  EXPECT_EQ(cat.themes.front().first, "keld");
  EXPECT_EQ(cat.themes.back().first, "grape-soda");
  for (const auto& [key, theme] : cat.themes) {
    EXPECT_EQ(theme.palette.size(), 17u) << key;
    // The sizes are checked before the skip below, so they hold for keld too and make its css[20]
    // further down a valid index.
    ASSERT_EQ(theme.css.size(), 22u) << key;
    ASSERT_EQ(theme.term.size(), 22u) << key;
    ASSERT_EQ(theme.swatch.size(), 7u) << key;
    // keld's stored colours are not expected to match a derivation from its palette, so the
    // comparison leaves it out.
    if (key == "keld") continue;  // hand-made
    // Without a flag the derivation settles light or dark from the palette, which is why the dark
    // member can be compared as well.
    auto derived = ut::derive_theme(theme.palette, std::nullopt);
    EXPECT_EQ(derived.css, theme.css) << key;
    EXPECT_EQ(derived.term, theme.term) << key;
    EXPECT_EQ(derived.swatch, theme.swatch) << key;
    EXPECT_EQ(derived.dark, theme.dark) << key;
  }
  const auto* keld = cat.find("keld");
  ASSERT_NE(keld, nullptr);
  EXPECT_EQ(keld->css[20], (std::pair<std::string, std::string>{"--on-accent", "#03121a"}));
  // The eight digits must survive loading: the last pair, 47, is the selection's opacity, 71/255
  // or about 0.278.
  EXPECT_EQ(keld->palette.at("sel_bg"), "#5fe3ff47");
}

TEST(Catalogue, LookupByKeyThenOldKeyExactly) {
  const auto& cat = ut::builtin_theme_catalogue();
  const auto* violet = cat.find("violet-hour");
  ASSERT_NE(violet, nullptr);
  // An old key gives the very same theme object as the current key, hence the pointer comparison.
  // Letter case counts, and an empty key finds nothing.
  EXPECT_EQ(cat.find("palenight"), violet);
  EXPECT_EQ(cat.find("ombrel"), violet);
  EXPECT_EQ(cat.find("Violet-Hour"), nullptr);
  EXPECT_EQ(cat.find(""), nullptr);
  // resolve_key turns an old key into the current one and gives nullopt for a key it doesn't know.
  EXPECT_EQ(cat.resolve_key("solarized-dark"), "deep-teal");
  EXPECT_EQ(cat.resolve_key("nope"), std::nullopt);
  // "was" stands among the palette data but is no colour, so it must not reach the palette.
  EXPECT_FALSE(cat.find("kelp")->palette.contains("was"));
}

// A run of spaces gives one hyphen and outer hyphens are dropped, while three inner hyphens come
// out as two. Letters outside ASCII are kept, with Ü lowered to ü. A name of punctuation alone
// gives an empty key.
TEST(Catalogue, KeysFromNames) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {{"Neon Arcade", "neon-arcade"},
               {"Deep Teal", "deep-teal"},
               {"Grape  Soda!", "grape-soda"},
               {"KELD", "keld"},
               {"--A---B--", "a--b"},
               {"Über Straße", "über-straße"},
               {"日本 テーマ", "日本-テーマ"},
               {"!!!", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ut::theme_slug(c.name), c.key) << c.name;
}

TEST(Catalogue, SpoiledScriptEntriesAreDerivedAgain) {
  std::string script(ut::builtin_themes_script());
  auto good = ut::build_builtin_themes(ut::builtin_palette_data(), script);
  // Kelp's css made unusable by one number; Paper's dark not true or false.
  std::string spoiled = replace_once(script, "\"--bg-0\": \"#1E272C\"", "\"--bg-0\": 7");
  // This works on the already spoiled text, so one script carries both mistakes.
  spoiled = replace_once(spoiled, "\"dark\": false", "\"dark\": \"no\"");
  expect_same_colours(good, ut::build_builtin_themes(ut::builtin_palette_data(), spoiled));

  // Without OT_THEMES every palette theme is derived, and keld (hand-made only) is left out.
  auto no_script = ut::build_builtin_themes(ut::builtin_palette_data(), "");
  ASSERT_EQ(no_script.themes.size(), 32u);
  EXPECT_EQ(no_script.find("keld"), nullptr);
  EXPECT_EQ(no_script.find("palenight"), no_script.find("violet-hour"));
  EXPECT_EQ(no_script.find("ombrel"), nullptr);  // that alias lives only in the script
}

TEST(Catalogue, WithoutKeldPaletteThereIsNoKeld) {
  std::string data(ut::builtin_palette_data());
  // Renaming the member keeps the data valid JSON but hides keld's palette. The script still holds
  // keld's colours, and they are not enough to list it.
  data = replace_once(data, "\"keld_palette\"", "\"retired_palette\"");
  auto cat = ut::build_builtin_themes(data, ut::builtin_themes_script());
  EXPECT_EQ(cat.themes.size(), 32u);
  EXPECT_EQ(cat.find("keld"), nullptr);
  EXPECT_NE(cat.find("kelp"), nullptr);

  // Unreadable palette data gives an empty list of themes, while the aliases still come from the
  // script.
  auto broken = ut::build_builtin_themes("{not json", ut::builtin_themes_script());
  EXPECT_TRUE(broken.themes.empty());
  EXPECT_EQ(broken.aliases.size(), 33u);
}

TEST(Catalogue, ScriptValues) {
  // A prefix that isn't in the script and a value that isn't JSON both give nullopt.
  EXPECT_EQ(ut::read_theme_script_value("x = 1", "y = "), std::nullopt);
  EXPECT_EQ(ut::read_theme_script_value("a = {oops};", "a = "), std::nullopt);
  // White space before the value is skipped and reading stops at its end, so the later assignment
  // to b does no harm.
  auto v = ut::read_theme_script_value("a = \n [1, 2];\nb = 3;", "a = ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), "[1,2]");
  auto entries =
      ut::theme_script_entries(nlohmann::ordered_json::parse(R"({"a":"x","b":1,"c":"y"})"));
  // Members that aren't text are dropped and the order is kept, so "c" moves up to index 1.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first, "c");
  auto palette =
      ut::palette_from_json(nlohmann::ordered_json::parse(R"({"bg":"#000","was":"x","fg":2})"));
  EXPECT_EQ(palette, (ut::Palette{{"bg", "#000"}}));
}
