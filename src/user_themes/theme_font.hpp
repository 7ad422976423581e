// A theme's own terminal font (the `font` object of theme.json), checked with the same family and
// size rules the options store applies to the app-wide font. Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::user_themes {

struct ThemeFont {
  nlohmann::ordered_json font;     // `family` and/or `size`, in that order
  std::vector<std::string> notes;  // members that were dropped
};

// The normalised font object, or the first error in the byte order of its members.
std::expected<ThemeFont, std::string> check_theme_font(const nlohmann::json& value);

}  // namespace ot::user_themes
