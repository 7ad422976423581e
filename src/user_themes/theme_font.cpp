// A theme font passes exactly the rules the options store applies to the app-wide font.
#include "user_themes/theme_font.hpp"

#include <fmt/format.h>

#include "fonts/font_rules.hpp"

namespace ot::user_themes {

// Unlike the colour groups, this stops at the first mistake and returns it alone. On success the
// result owns copies of the values, so it doesn't depend on the JSON passed in.
std::expected<ThemeFont, std::string> check_theme_font(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("font must be an object { \"family\": …, \"size\": … }"));
  ThemeFont out;
  const nlohmann::json* family = nullptr;
  const nlohmann::json* size = nullptr;
  // With both members wrong, the family is the one reported, because it sorts before size.
  for (const auto& [key, member] : value.items()) {  // std::map: byte order of the keys
    if (key == "size") {
      if (!fonts::valid_font_size(member))
        return std::unexpected(
            std::string("font.size must be a number from 8 to 32 (whole or half points)"));
      size = &member;
    } else if (key == "family") {
      if (!member.is_string()) return std::unexpected(std::string("font.family must be text"));
      if (!fonts::valid_font_family(member))
        return std::unexpected(std::string(
            "font.family isn't a plain font family name (letters, digits, spaces and - _ . & + ( "
            ") only)"));
      family = &member;
    } else {
      out.notes.push_back(fmt::format("font.{} isn't a font setting; ignored", key));
    }
  }
  // An empty object or one with only unknown keys ends here, and the notes gathered so far are
  // dropped with the result.
  if (!family && !size)
    return std::unexpected(std::string("font needs a \"family\", a \"size\" or both"));
  // An ordered object keeps insertion order, so family precedes size.
  out.font = nlohmann::ordered_json::object();
  if (family) out.font["family"] = *family;
  if (size) out.font["size"] = *size;
  return out;
}

}  // namespace ot::user_themes
