// A rounded dark tile with an amber prompt chevron and cursor bar: legible at 32 pixels.
#include "app/window_icon.hpp"

#include <algorithm>
#include <cmath>

namespace ot::app {

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

bool inside_rounded(double x, double y, double size, double radius) {
  const double cx = std::clamp(x, radius, size - radius);
  const double cy = std::clamp(y, radius, size - radius);
  return std::hypot(x - cx, y - cy) <= radius;
}

// Distance from point p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<std::uint8_t> window_icon_rgba(int size) {
  constexpr double grid = kWindowIconSize;
  constexpr Rgba tile{18, 22, 30, 255}, ink{255, 176, 32, 255};
  // Each pixel averages a 4x4 grid of samples, so small sizes keep the chevron's shape and large
  // ones have smooth edges rather than the 32-unit grid's steps.
  constexpr int kSamples = 4;
  const double scale = grid / size;
  std::vector<std::uint8_t> out(std::size_t(size) * size * 4, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int tile_hits = 0, ink_hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = (x + (sx + 0.5) / kSamples) * scale;
          const double py = (y + (sy + 0.5) / kSamples) * scale;
          if (!inside_rounded(px, py, grid, 7)) continue;
          const bool chevron = segment_distance(px, py, 8, 10, 15, 16) < 1.6 ||
                               segment_distance(px, py, 15, 16, 8, 22) < 1.6;
          const bool cursor = px >= 17 && px <= 25 && py >= 20.5 && py <= 23.5;
          (chevron || cursor ? ink_hits : tile_hits) += 1;
        }
      }
      const int covered = tile_hits + ink_hits;
      std::uint8_t* p = &out[(std::size_t(y) * size + x) * 4];
      if (covered == 0) continue;
      // Colour is the mix of what the covered samples hit; alpha is how many were covered.
      const auto mix = [&](std::uint8_t a, std::uint8_t b) {
        return std::uint8_t((a * tile_hits + b * ink_hits + covered / 2) / covered);
      };
      p[0] = mix(tile.r, ink.r);
      p[1] = mix(tile.g, ink.g);
      p[2] = mix(tile.b, ink.b);
      p[3] = std::uint8_t((255 * covered + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return out;
}

}  // namespace ot::app
