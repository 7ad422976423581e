// Fuzz target for theme.json: the relaxed-text preparation keeps every line break where it was,
// a file yields a theme exactly when it has no errors, and a theme always carries 22 window
// variables, 22 terminal colours and a swatch of 7.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "user_themes/theme_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto prepared = ot::user_themes::prepare_theme_text(text);
  const auto body = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  check(std::count(prepared.begin(), prepared.end(), '\n') ==
        std::count(body.begin(), body.end(), '\n'));

  const auto result = ot::user_themes::parse_theme_json(text);
  check(result.theme.has_value() == result.errors.empty());
  if (result.theme) {
    check(result.theme->css.size() == 22 && result.theme->term.size() == 22);
    check(result.theme->swatch.size() == 7);
  }
  return 0;
}
