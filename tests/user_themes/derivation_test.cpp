// The colour arithmetic against worked figures: rounding, opacity texts, the selection's
// opacity digits, hue picking by appearance, and the light/dark choices.
#include <gtest/gtest.h>

#include "user_themes/derivation.hpp"

namespace ut = ot::user_themes;

namespace {

// A missing name is recorded as a failure and gives an empty text, so the test goes on to its
// other checks.
std::string find(const ut::ColourList& list, std::string_view name) {
  for (const auto& [k, v] : list)
    if (k == name) return v;
  ADD_FAILURE() << "no " << name;
  return "";
}

// A fresh copy is built per call, so a test may change its own. The background is dark enough to
// give a dark theme without a flag, and border and comments are left out, so the derivation has to
// manage without them.
ut::Palette dark_palette() {
  return {{"bg", "#263238"},        {"fg", "#B0BEC5"},          {"sel_bg", "#546E7A"},
          {"second_bg", "#32424A"}, {"contrast", "#1E272C"},    {"accent", "#009688"},
          {"red", "#f07178"},       {"orange", "#f78c6c"},      {"yellow", "#ffcb6b"},
          {"green", "#c3e88d"},     {"cyan", "#89ddff"},        {"blue", "#82aaff"},
          {"purple", "#c792ea"},    {"white_black", "#eeffff"}, {"error", "#ff5370"}};
}

}  // namespace

TEST(Derivation, ColourHelpers) {
  EXPECT_EQ(ut::mix_colours("#000000", "#ffffff", 0.5), "#808080");  // 127.5 rounds to even 128
  // A weight of 0 gives the first colour back, but in lower case.
  EXPECT_EQ(ut::mix_colours("#ABCDEF", "#ABCDEF", 0), "#abcdef");
  EXPECT_EQ(ut::mix_colours("##ff", "", 0), "#ff0000");  // short and missing pairs read as 0
  // A pair that isn't hex counts as 0 and leaves its neighbours alone: zz becomes 00 while 80
  // stays 80.
  EXPECT_EQ(ut::mix_colours("#zz8000", "#000000", 0), "#008000");
  // Black on white is (1 + 0.05) / (0 + 0.05) = 21, the highest ratio there is. An empty text
  // reads as black, so against black it gives the lowest, 1.
  EXPECT_DOUBLE_EQ(ut::contrast_ratio("#000000", "#ffffff"), 21.0);
  EXPECT_DOUBLE_EQ(ut::contrast_ratio("", "#000000"), 1.0);
  // Halves go to the even neighbour, so 127.5 and 128.5 both give 128, and 300 is held at 255.
  auto bytes = ut::colour_bytes(127.5, 128.5, 300);
  EXPECT_EQ(bytes[0], 128);
  EXPECT_EQ(bytes[1], 128);
  EXPECT_EQ(bytes[2], 255);
}

// Three significant digits are kept and trailing zeros dropped: 0.55 * 0.55 = 0.3025 gives 0.303,
// and 112/255 = 0.4392 gives 0.439. Very small values switch to an exponent.
TEST(Derivation, OpacityTexts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},         {0.55, "0.55"}, {0.55 * 0.55, "0.303"},   {112.0 / 255, "0.439"},
               {0.035, "0.035"}, {1, "1"},       {0.00001234, "1.23e-05"}, {0.16, "0.16"}};
  for (const auto& c : cases) EXPECT_EQ(ut::opacity_text(c.value), c.text) << c.value;
  EXPECT_EQ(ut::rgba_text("#717CB4", 0.5), "rgba(113,124,180,0.5)");
}

TEST(Derivation, StepsTowardContrast) {
  // Starting at weight 1 gives the whole target straight away, even though a ratio of 99 can't be
  // reached.
  EXPECT_EQ(ut::mix_for_contrast("#FFFFFF", "#000000", 1, 99), "#ffffff");
  // From 0 the first step that reaches the ratio is kept, not the target.
  auto x = ut::mix_for_contrast("#ffffff", "#000000", 0, 3.0);
  EXPECT_GE(ut::contrast_ratio(x, "#000000"), 3.0);
  EXPECT_NE(x, "#ffffff");
}

// The ranges of hues overlap: #00aaff lies at 200 degrees and counts as both cyan and blue. Grey
// has no hue to read, and #c4b0b0 fails although its hue is exactly red.
TEST(Derivation, HuesByAppearance) {
  struct Case {
    const char* colour;
    const char* hue;
    bool reads;
  } cases[] = {{"#ff0000", "red", true},   {"#ff0000", "yellow", false},
               {"#808080", "red", false},  {"#ffff00", "yellow", true},
               {"#00ff00", "green", true}, {"#00ffff", "cyan", true},
               {"#0000ff", "blue", true},  {"#ff00ff", "magenta", true},
               {"#c4b0b0", "red", false},  // too little saturation
               {"#00aaff", "cyan", true},  {"#00aaff", "blue", true}};
  for (const auto& c : cases) EXPECT_EQ(ut::reads_as_hue(c.colour, c.hue), c.reads) << c.colour;

  ut::Palette grey_red = {{"red", "#888888"},
                          {"error", "#777777"},
                          {"orange", "#3344ff"},
                          {"yellow", "#ee2211"},
                          {"accent", "#ff0000"}};
  // Neither preferred name looks red, so the other colours are tried. Yellow and accent both look
  // red here, and yellow is taken first.
  EXPECT_EQ(ut::pick_hue_colour(grey_red, "red", {"error", "red"}), "#ee2211");
  grey_red["yellow"] = "#eeee11";
  grey_red["accent"] = "#123456";
  // Now nothing in the palette looks red, so the first preferred name, error, is used although it
  // is grey.
  EXPECT_EQ(ut::pick_hue_colour(grey_red, "red", {"error", "red"}), "#777777");
  // With no colours at all the answer is an empty text.
  EXPECT_EQ(ut::pick_hue_colour({}, "red", {"error", "red"}), "");
}

TEST(Derivation, SelectionOpacity) {
  auto p = dark_palette();
  p["sel_bg"] = "#717CB470";
  auto t = ut::derive_theme(p, std::nullopt);
  // The last pair, 70, is 112/255 = 0.439. The inactive selection takes 0.55 of that, 0.242.
  EXPECT_EQ(find(t.term, "selectionBackground"), "rgba(113,124,180,0.439)");
  EXPECT_EQ(find(t.term, "selectionInactiveBackground"), "rgba(113,124,180,0.242)");
  p["sel_bg"] = "#546E7A";
  t = ut::derive_theme(p, std::nullopt);
  // Six digits carry no opacity, so 0.55 is used, and the inactive one is 0.55 of it again, 0.303.
  EXPECT_EQ(find(t.term, "selectionBackground"), "rgba(84,110,122,0.55)");
  EXPECT_EQ(find(t.term, "selectionInactiveBackground"), "rgba(84,110,122,0.303)");
  p["sel_bg"] = "#546E7A00";  // a zero opacity falls back to the plain inactive opacity
  t = ut::derive_theme(p, std::nullopt);
  EXPECT_EQ(find(t.term, "selectionBackground"), "rgba(84,110,122,0)");
  EXPECT_EQ(find(t.term, "selectionInactiveBackground"), "rgba(84,110,122,0.303)");
}

TEST(Derivation, LightAndDarkChoices) {
  auto p = dark_palette();
  auto dark = ut::derive_theme(p, std::nullopt);
  EXPECT_TRUE(dark.dark);
  // These sizes must hold before the loop below indexes both lists up to 21.
  ASSERT_EQ(dark.css.size(), 22u);
  ASSERT_EQ(dark.term.size(), 22u);
  ASSERT_EQ(dark.swatch.size(), 7u);
  for (size_t i = 0; i < 22; ++i) {
    // The order of the names is part of the result, not just their presence.
    EXPECT_EQ(dark.css[i].first, ut::kUiNames[i]);
    EXPECT_EQ(dark.term[i].first, ut::kTerminalNames[i]);
  }
  EXPECT_EQ(find(dark.css, "--bg-0"), "#1E272C");  // the palette's contrast, case kept

  // The flag outweighs the dark background. The terminal's background and foreground still come
  // straight from the palette.
  auto forced = ut::derive_theme(p, false);
  EXPECT_FALSE(forced.dark);
  EXPECT_EQ(find(forced.term, "background"), "#263238");
  EXPECT_EQ(find(forced.term, "foreground"), "#B0BEC5");
  EXPECT_EQ(find(forced.term, "black"), "#eeffff");  // white_black on a light theme
  // A light theme doesn't use the palette's contrast here: it darkens the background by 3% black.
  EXPECT_EQ(find(forced.css, "--bg-0"), ut::mix_colours("#263238", "#000000", 0.03));

  // A bright background is light without a flag.
  p["bg"] = "#FAFAFA";
  p["fg"] = "#546E7A";
  EXPECT_FALSE(ut::derive_theme(p, std::nullopt).dark);
  // The flag also wins the other way, over a bright background.
  EXPECT_TRUE(ut::derive_theme(p, true).dark);
}

TEST(Derivation, AccentCloseToBackground) {
  auto p = dark_palette();
  // This accent is nearly the background, #263238. A dark theme keeps it apart from letter case,
  // and a light one mixes in 35% black.
  p["accent"] = "#2A3A40";
  auto dark = ut::derive_theme(p, true);
  EXPECT_EQ(find(dark.css, "--accent"), "#2a3a40");
  auto light = ut::derive_theme(p, false);
  EXPECT_EQ(find(light.css, "--accent"), ut::mix_colours("#2A3A40", "#000000", 0.35));
}

TEST(Derivation, FocusReachesEverySurface) {
  for (bool dark : {true, false}) {
    auto p = dark_palette();
    // An accent equal to the background starts at a ratio of 1 against it, so the focus colour has
    // to move away from the accent.
    p["accent"] = p["bg"];
    auto t = ut::derive_theme(p, dark);
    auto focus = find(t.css, "--focus");
    const char* target = dark ? "#ffffff" : "#000000";
    bool enough = true;
    for (auto name : {"--bg-0", "--bg-1", "--term-bg", "--bg-glow"})
      enough = enough && ut::contrast_ratio(focus, find(t.css, name)) >= 3.0;
    // Either all four surfaces get a ratio of 3, or the mix has gone the whole way to white or
    // black and can go no further.
    EXPECT_TRUE(enough || focus == target) << focus;
    // Mixing the accent with itself only lowers its case, so a difference in case can't pass for a
    // changed colour.
    EXPECT_NE(focus, ut::mix_colours(p["accent"], p["accent"], 0));
  }
}

TEST(Derivation, EmptyPaletteReadsAsBlack) {
  // A missing background reads as black and so makes the theme dark. A missing sel_bg is black
  // too, with the usual 0.55 opacity.
  auto t = ut::derive_theme({}, std::nullopt);
  EXPECT_TRUE(t.dark);
  EXPECT_EQ(find(t.term, "selectionBackground"), "rgba(0,0,0,0.55)");
  EXPECT_EQ(find(t.term, "brightWhite"), "#ffffff");
}
