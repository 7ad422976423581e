/*
 * Reads the update settings, giving missing or unusable values a defined meaning.
 */
#include "updates/update_options.hpp"

namespace ot::updates {

bool update_auto_enabled(const settings::Settings& settings) {
  const auto value = settings::settings_get(settings, "update_auto");
  // A stored false turns checks off; a missing value or one of another type leaves them on.
  return !(value && *value == false);
}

std::optional<std::uint64_t> last_check(const settings::Settings& settings) {
  const auto value = settings::settings_get(settings, "update_last_check");
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto signed_value = value->get<std::int64_t>();
  // A stored -5 counts as no check, as casting it would give a huge time.
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

}  // namespace ot::updates
