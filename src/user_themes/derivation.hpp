// Theme derivation: the colour arithmetic that turns a theme's 17 palette colours into the
// window's variables, the terminal's colours and the pickers' swatch. Pure functions, callable
// from any thread; the built-in catalogue, theme.json and the themes.js generator share them.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ot::user_themes {

// A palette: palette name to colour text. A missing or empty colour reads as black.
using Palette = std::map<std::string, std::string>;
// Name to colour text, in the order the names are defined (the order themes.js writes).
using ColourList = std::vector<std::pair<std::string, std::string>>;

// The 17 palette names in canonical order.
inline constexpr std::array<std::string_view, 17> kPaletteNames = {
    "bg",     "fg",       "sel_bg", "second_bg",   "contrast", "border",
    "accent", "comments", "red",    "orange",      "yellow",   "green",
    "cyan",   "blue",     "purple", "white_black", "error"};
// The 22 window variables and the 22 terminal colours, in their defined order.
inline constexpr std::array<std::string_view, 22> kUiNames = {
    "--bg-0",  "--bg-1",      "--bg-glow",     "--panel",       "--chrome",       "--term-bg",
    "--line",  "--line-soft", "--line-strong", "--text",        "--text-dim",     "--text-mute",
    "--label", "--accent",    "--accent-2",    "--accent-soft", "--accent-faint", "--ok",
    "--warn",  "--err",       "--on-accent",   "--focus"};
inline constexpr std::array<std::string_view, 22> kTerminalNames = {"background",
                                                                    "foreground",
                                                                    "cursor",
                                                                    "cursorAccent",
                                                                    "selectionBackground",
                                                                    "selectionInactiveBackground",
                                                                    "black",
                                                                    "red",
                                                                    "green",
                                                                    "yellow",
                                                                    "blue",
                                                                    "magenta",
                                                                    "cyan",
                                                                    "white",
                                                                    "brightBlack",
                                                                    "brightRed",
                                                                    "brightGreen",
                                                                    "brightYellow",
                                                                    "brightBlue",
                                                                    "brightMagenta",
                                                                    "brightCyan",
                                                                    "brightWhite"};

struct Rgb {
  double r = 0, g = 0, b = 0;  // each 0..1
};

struct DerivedTheme {
  bool dark = false;
  ColourList css;                   // the 22 window variables
  ColourList term;                  // the 22 terminal colours
  std::vector<std::string> swatch;  // bg, accent, red, yellow, green, blue, magenta
};

Rgb parse_hex_rgb(std::string_view colour);
double relative_luminance(std::string_view colour);
double contrast_ratio(std::string_view a, std::string_view b);
std::string mix_colours(std::string_view a, std::string_view b, double t);
// An opacity as the window's rgba() texts write it: three significant digits, as C's %.3g.
std::string opacity_text(double opacity);
std::string rgba_text(std::string_view colour, double opacity);
// `base` moved toward `toward` from ratio t in steps of 0.04 until the pair reaches `target`.
std::string mix_for_contrast(std::string_view toward, std::string_view base, double t,
                             double target);
bool reads_as_hue(std::string_view colour, std::string_view hue);
std::string pick_hue_colour(const Palette& palette, std::string_view hue,
                            const std::vector<std::string_view>& preferred);
std::string bright_variant(bool dark, const std::map<std::string, std::string>& hues,
                           std::string_view hue);
// Channel values rounded half to even and capped at 255.
std::array<unsigned char, 3> colour_bytes(double r, double g, double b);

DerivedTheme derive_theme(const Palette& palette, std::optional<bool> dark);

}  // namespace ot::user_themes
