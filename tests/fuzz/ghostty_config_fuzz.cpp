// Fuzz target for the Ghostty configuration reader: any text is read without includes into
// colours that are always "#" and six lower-case hex digits, and the theme.json written from
// what was read always loads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ghostty/ghostty_import.hpp"
#include "user_themes/theme_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool normal_colour(const std::optional<std::string>& colour) {
  if (!colour) return true;
  if (colour->size() != 7 || (*colour)[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    const char c = (*colour)[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gh = ot::ghostty;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gh::ImportRecord record;
  gh::read_ghostty_text(record.colours, text, std::nullopt, 0, false);
  const auto& c = record.colours;
  for (const auto* colour :
       {&c.background, &c.foreground, &c.cursor_color, &c.cursor_text, &c.selection_background})
    check(normal_colour(*colour));
  for (const auto& entry : c.palette) check(normal_colour(entry));
  check(c.files.empty());
  record.name = "Fuzz";
  record.source = "fuzz";
  record.from_config = true;
  check(ot::user_themes::parse_theme_json(gh::ghostty_theme_text(record).text).theme.has_value());
  return 0;
}
