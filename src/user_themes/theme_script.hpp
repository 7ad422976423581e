// The built-in themes as data: the palette data and the themes script (themes.js) read into
// `BuiltinThemes`, the key rule for theme names and the lookups by key and old key. Pure
// functions over texts, callable from any thread; catalogue.hpp holds the process's one copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "user_themes/derivation.hpp"

namespace ot::user_themes {

struct BuiltinTheme {
  Palette palette;
  bool dark = false;
  ColourList css;
  ColourList term;
  std::vector<std::string> swatch;
};

struct BuiltinThemes {
  std::vector<std::pair<std::string, BuiltinTheme>> themes;  // in themes.js order
  std::vector<std::pair<std::string, std::string>> aliases;  // old key -> theme key

  // By key, then by old key; exact comparison. Null when neither names a theme.
  const BuiltinTheme* find(std::string_view text) const;
  // The theme key `text` resolves to, as find() does.
  std::optional<std::string> resolve_key(std::string_view text) const;
};

// What the themes script precomputes for one theme.
struct ThemeEntry {
  bool dark = false;
  ColourList css;
  ColourList term;
  std::vector<std::string> swatch;
};

// A theme name as a key: lower-case, runs of non-alphanumerics to "-", trimmed.
std::string theme_slug(std::string_view name);
// The one JSON value after the first `prefix` in `script`; what follows it is ignored.
std::optional<nlohmann::ordered_json> read_theme_script_value(std::string_view script,
                                                              std::string_view prefix);
// The text members of an object, in order; other members are skipped.
std::vector<std::pair<std::string, std::string>> theme_script_entries(
    const nlohmann::ordered_json& object);
// An object whose every value is text, or none when any is not.
std::optional<ColourList> read_colour_map(const nlohmann::ordered_json& value);
std::optional<ThemeEntry> builtin_theme_entry(const nlohmann::ordered_json& themes,
                                              std::string_view key);
Palette palette_from_json(const nlohmann::ordered_json& object);

BuiltinThemes build_builtin_themes(std::string_view palette_data, std::string_view script);

}  // namespace ot::user_themes
