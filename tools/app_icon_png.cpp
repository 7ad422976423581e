// Writes the app's icon as PNG files for the desktop's icon theme, drawn by the same code as the
// window icon: <folder>/<size>x<size>/apps/<name>.png for each size given.
// Usage: app_icon_png <folder> <name> <size>...
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/window_icon.hpp"

namespace {

// Draws the icon at each size named on the command line and saves it as a PNG. main checks one
// size, makes its folder and calls write_png, then goes on to the next, so files written before a
// failure stay. Exit code 2 means wrong arguments, 1 a failed folder or file.
bool write_png(const std::filesystem::path& file, int size) {
  // The pixbuf uses these bytes without copying or freeing them, so rgba must live until the unref
  // below.
  const auto rgba = ot::app::window_icon_rgba(size);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                               size * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  if (!saved) {
    std::fprintf(stderr, "app_icon_png: %s: %s\n", file.c_str(), error ? error->message : "?");
    if (error) g_error_free(error);
  }
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: app_icon_png <folder> <name> <size>...\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view text = argv[i];
    int size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The whole argument must be a number: "48x" parses as 48 but stops at the x and is refused.
    if (ec != std::errc() || end != text.data() + text.size() || size < 1 || size > 1024) {
      std::fprintf(stderr, "app_icon_png: not a size: %s\n", argv[i]);
      return 2;
    }
    const auto dir = folder / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code made;
    // A folder that already exists is no error.
    std::filesystem::create_directories(dir, made);
    if (made) {
      std::fprintf(stderr, "app_icon_png: %s: %s\n", dir.c_str(), made.message().c_str());
      return 1;
    }
    if (!write_png(dir / (name + ".png"), size)) return 1;
  }
  return 0;
}
