// theme.json: the relaxed reading with true positions, every check's message (all at once), the
// colour syntax, the build from base and overrides, and the theme font rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user_themes/catalogue.hpp"
#include "user_themes/theme_file.hpp"
#include "user_themes/theme_font.hpp"

namespace ut = ot::user_themes;
using Strings = std::vector<std::string>;

namespace {

// This is a bare member without the outer braces, so tests can join it to others. It holds all 17
// colours and so needs no "base".
const char* kFullPalette = R"("palette": {
  "bg": "#263238", "fg": "#B0BEC5", "sel_bg": "#546E7A", "second_bg": "#32424A",
  "contrast": "#1E272C", "border": "#2A373E", "accent": "#009688", "comments": "#546e7a",
  "red": "#f07178", "orange": "#f78c6c", "yellow": "#ffcb6b", "green": "#c3e88d",
  "cyan": "#89ddff", "blue": "#82aaff", "purple": "#c792ea", "white_black": "#eeffff",
  "error": "#ff5370"
})";

// "(none)" can't equal a colour text, so a missing name fails the comparison that uses it.
std::string colour(const ut::ColourList& list, std::string_view name) {
  for (const auto& [k, v] : list)
    if (k == name) return v;
  return "(none)";
}

}  // namespace

TEST(ThemeFile, RelaxedTextLoadsLikeStrictText) {
  std::string strict = std::string(R"({"format": 1, "name": "Mine", )") + kFullPalette + "}";
  // The relaxed text has a byte order mark, both kinds of comment and trailing commas. The replace
  // call swaps the palette's closing brace for a comma, a comment and a brace. Comment marks
  // inside the name must stay text, even after an escaped quote.
  std::string relaxed =
      "\xEF\xBB\xBF// my theme\n{ /* block\n comment */ \"format\": 1,\n"
      "  \"name\": \"Mine // not a comment \\\" /* still text\",\n" +
      std::string(kFullPalette).replace(std::string(kFullPalette).size() - 1, 1, ", /* c */ }") +
      ", // trailing\n}";
  auto a = ut::parse_theme_json(strict);
  auto b = ut::parse_theme_json(relaxed);
  ASSERT_TRUE(a.theme) << (a.errors.empty() ? "" : a.errors[0]);
  ASSERT_TRUE(b.theme) << (b.errors.empty() ? "" : b.errors[0]);
  EXPECT_EQ(b.theme->name, "Mine // not a comment \" /* still text");
  EXPECT_EQ(a.theme->css, b.theme->css);
  EXPECT_EQ(a.theme->term, b.theme->term);
  // The palette is the built-in Kelp's, so derivation gives Kelp's colours.
  EXPECT_EQ(a.theme->css, ut::builtin_theme_catalogue().find("kelp")->css);

  // Positions of a mistake are those of the file as written, comments and all.
  auto bad = ut::parse_theme_json("// héllo\n/* x\n y */ {\"format\": 1,\n  \"name\": oops}");
  EXPECT_EQ(bad.errors, (Strings{"theme.json isn't valid JSON (line 4, column 11)"}));
  EXPECT_FALSE(bad.theme);
  // Comments and trailing commas turn into spaces so that positions hold. The comma, a space, the
  // five characters of the comment and another space make 8. The é takes two bytes but gives one
  // space, so columns count characters.
  EXPECT_EQ(ut::prepare_theme_text("[1, /*é*/ ]"), "[1" + std::string(8, ' ') + "]");
}

TEST(ThemeFile, StrayBytesKeepLinesAndComments) {
  // The reader is also given text that was never checked as UTF-8 (the font editor's), so a
  // stray byte must not carry a line feed or a quote off with it.
  const std::string kelp = R"("format": 1, "base": "kelp", "name": "A")";
  // The stray bytes announce longer characters than they deliver. Trusting the announced length
  // would swallow the line feed after \xE9 or the star that ends the block comment. In the last
  // case "dark" takes columns 1 to 6, the opening quote 9 and the stray byte 10, so the byte
  // counts as one column and the error falls on the closing quote in 11.
  struct Case {
    std::string text;
    Strings errors;  // none: the theme loads
  } cases[] = {
      {"// caf\xE9\n{" + kelp + "}", {}},
      {"{ // \xF0\x9F\n" + kelp + " // \xC3\n}", {}},
      {"/* \xE2\x82*/ {" + kelp + ",\n} // \xFF", {}},
      {"// \xE9\n\n{\"format\": 1,\n  \"name\": oops}",
       {"theme.json isn't valid JSON (line 4, column 11)"}},
      {"{" + kelp + ",\n// \xE9\n\"dark\": \"\xE9\"}",
       {"theme.json isn't valid JSON (line 3, column 11)"}},
  };
  for (const auto& c : cases) {
    auto r = ut::parse_theme_json(c.text);
    EXPECT_EQ(r.errors, c.errors) << c.text;
    // A text without expected errors must give a theme, and one with errors must give none.
    EXPECT_EQ(r.theme.has_value(), c.errors.empty()) << c.text;
  }
}

// Notes tell of ignored keys and don't stop a theme from loading, while a single error does. A
// root that isn't an object ends the checks with one message. Format must be the whole number 1,
// so 1.0 and "1" are refused. A palette of the wrong type gives just that error, without the list
// of missing colours.
TEST(ThemeFile, ChecksReportEveryMistake) {
  struct Case {
    std::string text;
    Strings errors;
    Strings notes;
  } cases[] = {
      {"[]", {"theme.json must hold one object { … }, not a list"}, {}},
      {"\"x\"", {"theme.json must hold one object { … }, not text"}, {}},
      {R"({"fromat": 1, "name": "A", "base": "kelp", "zz": 0})",
       {"\"format\" is missing (add \"format\": 1)"},
       {"unknown key ‘fromat’ ignored", "unknown key ‘zz’ ignored"}},
      {R"({"format": 2, "base": "kelp", "name": "A"})",
       {"format 2 is newer than this app reads (format 1)"},
       {}},
      {R"({"format": 0, "base": "kelp", "name": "A"})", {"format must be the number 1"}, {}},
      {R"({"format": 1.0, "base": "kelp", "name": "A"})", {"format must be the number 1"}, {}},
      {R"({"format": "1", "base": "kelp", "name": "A"})", {"format must be the number 1"}, {}},
      {R"({"format": 1, "base": "kelp"})", {"\"name\" is missing"}, {}},
      {R"({"format": 1, "base": "kelp", "name": 5})", {"name must be text, not a number"}, {}},
      {R"({"format": 1, "base": "kelp", "name": " \t "})", {"name is empty"}, {}},
      {R"({"format": 1, "base": "kelp", "name": "a\tb"})", {"name has control characters"}, {}},
      {R"({"format": 1, "base": "kelp", "name": "A", "dark": null})",
       {"dark must be true or false, not null"},
       {}},
      {R"({"format": 1, "base": "Kelp", "name": "A"})", {"base ‘Kelp’ isn't a built-in theme"}, {}},
      {R"({"format": 1, "base": ["kelp"], "name": "A"})", {"base must be text, not a list"}, {}},
      {R"({"format": 1, "base": "oceanic", "name": "A", "palette": {"bgg": "#000", "bg": "red"},
          "ui": 3, "terminal": {"red": "#12345"}, "syntax": {"keyword": "#fff", "x": 1}})",
       {"palette.bg isn't a colour", "ui must be an object { … }, not a number",
        "terminal.red isn't a colour"},
       {"palette.bgg isn't a palette colour; ignored", "syntax.x isn't a syntax colour; ignored"}},
      {R"({"format": 1, "name": "A"})",
       {"palette is missing bg, fg, sel_bg, second_bg, contrast, border, accent, comments, red, "
        "orange, yellow, green, cyan, blue, purple, white_black, error (without \"base\", all 17 "
        "colours are needed)"},
       {}},
      {R"({"format": 1, "name": "A", "palette": "x"})",
       {"palette must be an object { … }, not text"},
       {}},
      {R"({"format": 1, "base": "kelp", "name": "A", "font": {"size": 40}})",
       {"font.size must be a number from 8 to 32 (whole or half points)"},
       {}},
      {R"({"format": 1, "base": "kelp", "name": "A", "font": {"family": "Mono", "w": 1}})",
       {},
       {"font.w isn't a font setting; ignored"}},
  };
  for (const auto& c : cases) {
    auto r = ut::parse_theme_json(c.text);
    // Whole lists are compared, so the order of the messages matters as well as their wording.
    EXPECT_EQ(r.errors, c.errors) << c.text;
    EXPECT_EQ(r.notes, c.notes) << c.text;
    EXPECT_EQ(r.theme.has_value(), c.errors.empty()) << c.text;
  }
  // 16 palette colours: one error naming the missing one.
  std::string sixteen = std::string(R"({"format": 1, "name": "A", )") + kFullPalette + "}";
  // The 22 characters are the member with its comma: 10 for the quoted key, 2 for the colon and
  // space, 9 for the quoted colour and 1 for the comma. Taking the comma too keeps the text valid.
  sixteen.replace(sixteen.find("\"comments\": \"#546e7a\","), 22, "");
  EXPECT_EQ(ut::parse_theme_json(sixteen).errors,
            (Strings{"palette is missing comments (without \"base\", all 17 colours are needed)"}));
}

TEST(ThemeFile, NameLength) {
  std::string name64;
  // 64 of these letters are 128 bytes, so the limit of 64 has to count characters.
  for (int i = 0; i < 64; ++i) name64 += "é";
  // With its two spaces and the tab the name is 67 characters. It passes because the ends are
  // trimmed before the length is checked.
  auto ok = ut::parse_theme_json(R"({"format":1,"base":"kelp","name":"  )" + name64 + "\\t\"}");
  ASSERT_TRUE(ok.theme);
  EXPECT_EQ(ok.theme->name, name64);
  auto long_one = ut::parse_theme_json(R"({"format":1,"base":"kelp","name":")" + name64 + "x\"}");
  EXPECT_EQ(long_one.errors, (Strings{"name is longer than 64 characters"}));
}

TEST(ThemeFile, ColourSyntax) {
  // The text is the colour in tidied form, and the hex is the same colour in whole pairs of
  // digits. Short forms are doubled with their case kept, so #ABC gives #AABBCC. In the rgba case
  // 127.5 rounds to 128, or 80, 0.5 rounds to the even 0, and the opacity 0.5 * 255 = 127.5 gives
  // 80 again. Signs, exponents, a point without digits after it and values over 255 are refused.
  struct Case {
    const char* in;
    const char* text;  // nullptr: not a colour
    const char* hex;
  } cases[] = {
      {"#ABC", "#ABC", "#AABBCC"},
      {" #abcd ", "#abcd", "#aabbccdd"},
      {"#A1B2C3", "#A1B2C3", "#A1B2C3"},
      {"#a1b2c3d4", "#a1b2c3d4", "#a1b2c3d4"},
      {"#12345", nullptr, nullptr},
      {"#ggg", nullptr, nullptr},
      {"RGB( 255 , 0 , 0 )", "rgb(255,0,0)", "#ff0000"},
      {"rgba(127.5,0,.5,0.5)", "rgba(127.5,0,0.5,0.5)", "#80000080"},
      {"rgb(255,0,0,)", nullptr, nullptr},
      {"rgb(256,0,0)", nullptr, nullptr},
      {"rgba(1,2,3,1.5)", nullptr, nullptr},
      {"rgb(1,2)", nullptr, nullptr},
      {"rgb(-1,2,3)", nullptr, nullptr},
      {"rgb(1e2,2,3)", nullptr, nullptr},
      {"rgb(1.,2,3)", nullptr, nullptr},
      {"rgb(123456789,2,3)", nullptr, nullptr},
      {"red", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ut::parse_theme_colour(c.in);
    // A refused colour has nothing to compare, so the loop moves on before the result is
    // dereferenced.
    if (!c.text) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->hex, c.hex);
  }
  // Hex digits alone don't make a colour: the count has to be 3, 4, 6 or 8.
  EXPECT_FALSE(ut::parse_theme_colour("#" + std::string(64, 'a')));
}

TEST(ThemeFile, BuildFromBaseAndOverrides) {
  const auto* kelp = ut::builtin_theme_catalogue().find("kelp");
  auto same = ut::parse_theme_json(
      R"j({"format": 1, "name": "K", "base": "oceanic", "ui": {"--accent": "#ABC"},
          "terminal": {"red": "rgb(1, 2, 3)"}})j");
  ASSERT_TRUE(same.theme);
  // The base is kept as the file wrote it, an old key here, although its colours are Kelp's.
  EXPECT_EQ(same.theme->base, "oceanic");
  EXPECT_TRUE(same.theme->dark);
  // An override keeps its own text, so #ABC isn't doubled here, and rgb only loses its spaces.
  EXPECT_EQ(colour(same.theme->css, "--accent"), "#ABC");
  EXPECT_EQ(colour(same.theme->term, "red"), "rgb(1,2,3)");
  EXPECT_EQ(colour(same.theme->css, "--bg-0"), colour(kelp->css, "--bg-0"));
  // The swatch follows the overrides too: entry 1 shows the accent and entry 2 the terminal's red.
  EXPECT_EQ(same.theme->swatch[1], "#ABC");
  EXPECT_EQ(same.theme->swatch[2], "rgb(1,2,3)");

  auto light = ut::parse_theme_json(R"({"format": 1, "name": "K", "base": "kelp", "dark": false})");
  ASSERT_TRUE(light.theme);
  EXPECT_FALSE(light.theme->dark);
  // A changed dark flag alone means deriving again from Kelp's palette, since Kelp's stored
  // colours are for a dark theme.
  EXPECT_EQ(light.theme->css, ut::derive_theme(kelp->palette, false).css);

  // A palette colour in short form reaches the derivation doubled; an opacity is dropped except
  // on sel_bg.
  auto changed = ut::parse_theme_json(
      R"({"format": 1, "name": "K", "base": "kelp",
          "palette": {"accent": "#ABC", "bg": "#10203040", "sel_bg": "#11223344"}})");
  ASSERT_TRUE(changed.theme);
  auto palette = kelp->palette;
  palette["accent"] = "#AABBCC";
  // The opacity pair 40 is dropped from the background, while sel_bg below keeps its 44.
  palette["bg"] = "#102030";
  palette["sel_bg"] = "#11223344";
  // The file gives no dark flag, so the derivation to compare with gets none either.
  auto derived = ut::derive_theme(palette, std::nullopt);
  EXPECT_EQ(changed.theme->css, derived.css);
  EXPECT_EQ(changed.theme->swatch, derived.swatch);
}

TEST(ThemeFile, FontRulesAndText) {
  auto both = ut::check_theme_font(nlohmann::json::parse(R"({"size": 13.5, "family": "SF Mono"})"));
  ASSERT_TRUE(both);
  // The text has a fixed order, family before size, whatever order the input had.
  EXPECT_EQ(ut::font_json_text(both->font), R"({ "family": "SF Mono", "size": 13.5 })");
  // An object with unknown keys alone counts as having no font setting, like an empty one. 12.25
  // is within 8 to 32 but is neither a whole nor a half point.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"3", "font must be an object { \"family\": …, \"size\": … }"},
      {"{}", "font needs a \"family\", a \"size\" or both"},
      {R"({"x": 1})", "font needs a \"family\", a \"size\" or both"},
      {R"({"family": 3})", "font.family must be text"},
      {R"({"family": "a<b"})",
       "font.family isn't a plain font family name (letters, digits, spaces and - _ . & + ( ) "
       "only)"},
      {R"({"family": "ok", "size": 12.25})",
       "font.size must be a number from 8 to 32 (whole or half points)"},
  };
  for (const auto& c : cases) {
    auto r = ut::check_theme_font(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
  // The result tells whether only blanks stand between the start of the line and the position, and
  // where that line starts. Here the line feed is at 2, so the line starts at 3 and holds two
  // spaces and a tab before 6.
  EXPECT_EQ(ut::line_is_blank_before("ab\n  \tx", 6), (std::pair<bool, size_t>{true, 3}));
  // The x at 4 makes the line not blank, and its start is still given. The next check has no line
  // feed before the position, so the start is 0.
  EXPECT_EQ(ut::line_is_blank_before("ab\n x y", 6), (std::pair<bool, size_t>{false, 3}));
  EXPECT_EQ(ut::line_is_blank_before("  x", 2), (std::pair<bool, size_t>{true, 0}));
}

TEST(ThemeFile, DeepNestingIsRefused) {
  // The nesting sits under an unknown key, which would otherwise bring just a note. It must still
  // end in one error, and not in a stack overflow.
  std::string deep =
      "{\"format\": 1, \"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = ut::parse_theme_json(deep);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_FALSE(r.theme);
}
