// The rules every terminal font value passes: the family name, the size in half points, the line
// spacing in hundredths and the bold weight. One copy for the options store, the theme reader and
// the Ghostty import. Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::fonts {

inline constexpr std::string_view kBundledFamily = "JetBrains Mono";

// Nothing when the value passes; else why not, for tests and diagnostics.
std::expected<void, std::string> font_family_check(std::string_view family);
std::expected<void, std::string> font_family_check(const nlohmann::json& value);
std::expected<void, std::string> font_size_check(const nlohmann::json& value);
std::expected<void, std::string> line_spacing_check(const nlohmann::json& value);
std::expected<void, std::string> bold_weight_check(const nlohmann::json& value);

inline bool valid_font_family(std::string_view family) {
  return font_family_check(family).has_value();
}
inline bool valid_font_family(const nlohmann::json& value) {
  return font_family_check(value).has_value();
}
inline bool valid_font_size(const nlohmann::json& value) {
  return font_size_check(value).has_value();
}
inline bool valid_line_spacing(const nlohmann::json& value) {
  return line_spacing_check(value).has_value();
}

}  // namespace ot::fonts
