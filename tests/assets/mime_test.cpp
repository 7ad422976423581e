/*
 * Checks which content type an asset path gets, going by the last segment's name and extension.
 * Paths go straight to the lookup as plain strings, so none of these files has to exist.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "assets/mime.hpp"

namespace ot::assets {
namespace {

// Extensions match in any case for HTML, and SHA256SUMS is known by its whole name, so adding
// ".bak" loses the type. Whatever is not recognised, the empty path included, falls back to
// application/octet-stream.
TEST(Mime, TypeByExtension) {
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},
      {"/vendor/xterm/xterm.js", "text/javascript"},
      {"/vendor/xterm/xterm.css", "text/css"},
      {"/commands.json", "application/json"},
      {"/vendor/fonts/JetBrainsMono-Bold.woff2", "font/woff2"},
      {"/vendor/README.md", "text/markdown"},
      {"/vendor/licenses/inter.OFL.txt", "text/plain; charset=utf-8"},
      {"/vendor/licenses/xterm-addon-fit.LICENSE", "text/plain; charset=utf-8"},
      {"/vendor/fonts/SHA256SUMS", "text/plain; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      // Only the last segment counts, and a leading dot is no extension.
      {"/html.d/page", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/app.js.map", "application/octet-stream"},
      {"/vendor/fonts/SHA256SUMS.bak", "application/octet-stream"},
      {"/file.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace ot::assets
