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

std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int n = kWindowIconSize;
  constexpr Rgba tile{18, 22, 30, 255}, ink{255, 176, 32, 255};
  std::vector<std::uint8_t> out(std::size_t(n) * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      Rgba c{0, 0, 0, 0};
      if (inside_rounded(px, py, n, 7)) {
        c = tile;
        const bool chevron = segment_distance(px, py, 8, 10, 15, 16) < 1.6 ||
                             segment_distance(px, py, 15, 16, 8, 22) < 1.6;
        const bool cursor = px >= 17 && px <= 25 && py >= 20.5 && py <= 23.5;
        if (chevron || cursor) c = ink;
      }
      std::uint8_t* p = &out[(std::size_t(y) * n + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  return out;
}

}  // namespace ot::app
