// The process's built-in themes: the palette data and ui/themes.js compiled into the program and
// read into one `BuiltinThemes` on first use. Any thread may call; the first call builds it once
// and every caller gets the same object, never changed afterwards.
#pragma once

#include <string_view>

#include "user_themes/theme_script.hpp"

namespace ot::user_themes {

std::string_view builtin_palette_data();
std::string_view builtin_themes_script();

const BuiltinThemes& builtin_theme_catalogue();

}  // namespace ot::user_themes
