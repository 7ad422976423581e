// theme.json, a person's own theme: the relaxed JSON it may be written in, every check with its
// message (all of a file's mistakes at once), the colour syntax, and the theme built from a file
// that passes. Pure functions over text; any thread. Callers: the themes folder loader, tests.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "user_themes/derivation.hpp"

namespace ot::user_themes {

struct ThemeColour {
  std::string text;  // as CSS and the terminal get it
  std::string hex;   // '#' and hex digits, for the colour arithmetic
};

using ColourGroup = std::map<std::string, ThemeColour>;  // byte order of the names

struct ParsedTheme {
  std::string name;
  bool dark = false;
  ColourList css;
  ColourList term;
  std::vector<std::string> swatch;
  std::optional<std::string> base;
  std::optional<nlohmann::ordered_json> font;
};

struct ThemeFileCheck {
  std::vector<std::string> errors;  // any one of them skips the theme
  std::vector<std::string> notes;   // details that were ignored
  std::optional<ParsedTheme> theme;
};

// The text with comments blanked and a trailing comma before ] or } turned into a space, scalar
// for scalar, so the JSON reader's line numbers point into the file as written.
std::string prepare_theme_text(std::string_view text);
std::optional<ThemeColour> parse_theme_colour(std::string_view text);
std::string json_value_kind(const nlohmann::json& value);
ColourGroup check_colour_group(const nlohmann::json* value, std::string_view group,
                               std::span<const std::string_view> names, std::string_view noun,
                               std::vector<std::string>& errors, std::vector<std::string>& notes);

ThemeFileCheck parse_theme_json(std::string_view text);

// { "family": "SF Mono", "size": 13 }: the members present, in that order.
std::string font_json_text(const nlohmann::json& font);
// Whether only spaces and tabs stand between the start of `pos`'s line and `pos`, and where that
// line starts.
std::pair<bool, size_t> line_is_blank_before(std::string_view text, size_t pos);

}  // namespace ot::user_themes
