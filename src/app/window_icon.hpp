// The app's icon, drawn in code so the program carries no image file of its own: the window
// icon at run time, and the icon theme's sizes at build time. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace ot::app {

inline constexpr int kWindowIconSize = 32;

// size x size RGBA pixels, not premultiplied (4,096 bytes at kWindowIconSize). The drawing is
// made on a 32-unit grid and scaled, so every size shows the same picture.
std::vector<std::uint8_t> window_icon_rgba(int size = kWindowIconSize);

}  // namespace ot::app
