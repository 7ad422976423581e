// The default window icon, drawn in code so the program carries no image file of its own.
// Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace ot::app {

inline constexpr int kWindowIconSize = 32;

// kWindowIconSize x kWindowIconSize RGBA pixels (4,096 bytes).
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace ot::app
