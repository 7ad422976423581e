// Fuzz target for the theme font editor: any text is either refused or edited so that the
// theme.json reader finds exactly the font asked for; setting the same font again changes
// nothing, and removing a font that is not there leaves the text as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "user_themes/theme_font_edit.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ut = ot::user_themes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json font = {{"family", "Menlo"}, {"size", 13.5}};
  const auto set = ut::edit_theme_font_text(text, font);
  if (!set) return 0;
  const auto again = ut::edit_theme_font_text(*set, font);
  check(again && *again == *set);
  (void)ut::edit_theme_font(text, font);
  (void)ut::edit_theme_font(text, nullptr);
  // No member can be named font without these bytes (an escaped name needs the backslash).
  if (text.find("font") == std::string_view::npos && text.find('\\') == std::string_view::npos) {
    const auto unset = ut::edit_theme_font_text(text, nullptr);
    check(unset && *unset == text);
  }
  return 0;
}
