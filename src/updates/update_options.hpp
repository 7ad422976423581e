// The updater's options in settings.json, read by their own rules: update_auto (on unless
// stored as false) and update_last_check (known only as a non-negative integer). Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "settings/settings.hpp"

namespace ot::updates {

bool update_auto_enabled(const settings::Settings& settings);

std::optional<std::uint64_t> last_check(const settings::Settings& settings);

}  // namespace ot::updates
