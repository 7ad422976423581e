// A function-local static gives the build-once guarantee across threads.
#include "user_themes/catalogue.hpp"

namespace ot::user_themes {

const BuiltinThemes& builtin_theme_catalogue() {
  static const BuiltinThemes catalogue =
      build_builtin_themes(builtin_palette_data(), builtin_themes_script());
  return catalogue;
}

}  // namespace ot::user_themes
