// Rounding is half to even throughout (nearbyint under the default rounding mode), so derived
// colours agree byte for byte with the precomputed ones in themes.js.
#include "user_themes/derivation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ot::user_themes {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes every leading hash and needs none, so "336699" and "#336699" read the same.
std::string_view drop_hashes(std::string_view s) {
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return s;
}

// A hex byte at `at`, or nullopt when the pair is missing or not hexadecimal.
std::optional<int> hex_byte(std::string_view s, size_t at) {
  // Keeps both digits inside the text, so a short colour gives nullopt instead of a read past its
  // end.
  if (at + 2 > s.size()) return std::nullopt;
  int hi = hex_digit(s[at]), lo = hex_digit(s[at + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return hi * 16 + lo;
}

// Caps only the upper end, so callers must not pass negative values. Halves go to the even
// neighbour: 126.5 gives 126 and 127.5 gives 128.
int channel_byte(double v) {
  return static_cast<int>(std::min(255.0, std::nearbyint(v)));
}

std::string hex_text(const Rgb& c) {
  auto byte = [](double v) { return channel_byte(std::clamp(v, 0.0, 1.0) * 255.0); };
  return fmt::format("#{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b));
}

// The colour written in six-digit lower-case form.
std::string hex_form(std::string_view c) {
  return hex_text(parse_hex_rgb(c));
}

// Undoes the sRGB transfer curve for a channel from 0 to 1; luminance has to be summed from linear
// light.
double linear(double c) {
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A name the palette lacks gives empty text, which the colour functions read as black instead of
// failing.
std::string get(const Palette& p, std::string_view name) {
  auto it = p.find(std::string(name));
  return it == p.end() ? std::string() : it->second;
}

}  // namespace

// Never fails: each missing or bad pair counts as 0, and digits after the sixth are ignored.
// Three-digit colours aren't expanded, so "#f00" reads as f0, 00, 00.
Rgb parse_hex_rgb(std::string_view colour) {
  auto s = drop_hashes(colour);
  auto ch = [&](size_t at) { return hex_byte(s, at).value_or(0) / 255.0; };
  return {ch(0), ch(2), ch(4)};
}

double relative_luminance(std::string_view colour) {
  auto c = parse_hex_rgb(colour);
  // The weights add up to 1, so the result runs from 0 for black to 1 for white.
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// The WCAG contrast ratio, the same in either argument order. It runs from 1 for equal luminance
// to 21 for black on white (1.05 / 0.05).
double contrast_ratio(std::string_view a, std::string_view b) {
  double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Moves from a towards b: t = 0 gives a and t = 1 gives b, in six-digit form. Black towards white
// at 0.16 is 40.8 a channel, rounded to 41, so #292929.
std::string mix_colours(std::string_view a, std::string_view b, double t) {
  auto ca = parse_hex_rgb(a), cb = parse_hex_rgb(b);
  return hex_text({ca.r + t * (cb.r - ca.r), ca.g + t * (cb.g - ca.g), ca.b + t * (cb.b - ca.b)});
}

// Three significant digits: 128 / 255 becomes 0.502.
std::string opacity_text(double opacity) {
  if (opacity == 0) return "0";
  return fmt::format("{:.3g}", opacity);
}

std::string rgba_text(std::string_view colour, double opacity) {
  auto c = parse_hex_rgb(colour);
  return fmt::format("rgba({},{},{},{})", channel_byte(c.r * 255), channel_byte(c.g * 255),
                     channel_byte(c.b * 255), opacity_text(opacity));
}

// Starts at share t of toward and adds 0.04 until the contrast against base reaches target. At t =
// 1 the result is toward itself and is returned even if it misses the target, so callers can't
// take the contrast for granted.
std::string mix_for_contrast(std::string_view toward, std::string_view base, double t,
                             double target) {
  auto x = mix_colours(base, toward, t);
  while (t < 1 && contrast_ratio(x, base) < target) {
    t = std::min(t + 0.04, 1.0);
    x = mix_colours(base, toward, t);
  }
  return x;
}

bool reads_as_hue(std::string_view colour, std::string_view hue) {
  auto c = parse_hex_rgb(colour);
  double mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  // Greys have no hue, and leaving here keeps the divisions below from dividing by zero.
  if (mx == mn) return false;
  double d = mx - mn, l = (mx + mn) / 2;
  double s = l <= 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
  // Colours of low saturation look grey, so they match no hue.
  if (!(s > 0.18)) return false;
  double h;
  if (mx == c.r) {
    h = 60 * ((c.g - c.b) / d);
  } else if (mx == c.g) {
    h = 60 * ((c.b - c.r) / d + 2);
  } else {
    h = 60 * ((c.r - c.g) / d + 4);
  }
  // Reds that lean towards blue come out negative: #ff0040 gives about -15, which becomes 345 and
  // falls in the red range.
  if (h < 0) h += 360;
  auto in = [h](double lo, double hi) { return h >= lo && h <= hi; };
  // The ranges overlap and leave a gap: 200 degrees reads as both cyan and blue, while 25 degrees
  // reads as none of the hues. A name not tested here, such as magenta, gets the last range.
  if (hue == "red") return in(330, 360) || in(0, 22);
  if (hue == "yellow") return in(30, 70);
  if (hue == "green") return in(70, 170);
  if (hue == "cyan") return in(165, 205);
  if (hue == "blue") return in(195, 260);
  return in(260, 340);
}

// Tries the preferred names in order, then the fallbacks, and takes the first colour that reads as
// the hue. So a palette whose green entry is grey can still get its green from another entry.
std::string pick_hue_colour(const Palette& palette, std::string_view hue,
                            const std::vector<std::string_view>& preferred) {
  static constexpr std::array<std::string_view, 9> kFallbacks = {
      "red", "error", "orange", "yellow", "green", "cyan", "blue", "purple", "accent"};
  auto try_name = [&](std::string_view name) -> std::optional<std::string> {
    auto it = palette.find(std::string(name));
    if (it != palette.end() && !it->second.empty() && reads_as_hue(it->second, hue))
      return it->second;
    return std::nullopt;
  };
  for (auto name : preferred)
    if (auto c = try_name(name)) return *c;
  for (auto name : kFallbacks)
    if (auto c = try_name(name)) return *c;
  // When nothing reads as the hue, the first preferred entry is used as it stands, which may be
  // empty text if the palette lacks it.
  return preferred.empty() ? std::string() : get(palette, preferred.front());
}

// Brighter means further from the background: lighter on dark themes, darker on light ones.
std::string bright_variant(bool dark, const std::map<std::string, std::string>& hues,
                           std::string_view hue) {
  auto it = hues.find(std::string(hue));
  std::string colour = it == hues.end() ? std::string() : it->second;
  return dark ? mix_colours(colour, "#ffffff", 0.22) : mix_colours(colour, "#000000", 0.15);
}

// Takes channels on the 0 to 255 scale, unlike Rgb, whose channels run from 0 to 1. Clamping
// before the cast matters, because converting an out-of-range double to unsigned char is
// undefined.
std::array<unsigned char, 3> colour_bytes(double r, double g, double b) {
  auto byte = [](double v) {
    return static_cast<unsigned char>(std::clamp(std::nearbyint(v), 0.0, 255.0));
  };
  return {byte(r), byte(g), byte(b)};
}

// Each step uses colours settled by earlier ones, so their order matters: the accent is final
// before the glow, the focus ring and the cursor are derived from it. Missing palette entries
// don't stop the work.
DerivedTheme derive_theme(const Palette& palette, std::optional<bool> dark_flag) {
  // Step 1: background, foreground and whether the theme is dark.
  const std::string bg = get(palette, "bg"), fg = get(palette, "fg");
  // A given flag wins over the measurement. Without one, a background of #808080, with a luminance
  // of about 0.22, counts as dark.
  const bool dark = dark_flag.value_or(relative_luminance(bg) < 0.25);

  // Step 2: an accent too close to the background is darkened on light themes only.
  std::string accent = get(palette, "accent");
  // On white, the accent #ffff00 has a contrast of about 1.07, so it loses 35 percent and becomes
  // #a6a600. A dark theme keeps the colour and only has it rewritten in six digits.
  if (contrast_ratio(accent, bg) < 2.2)
    accent = dark ? hex_form(accent) : mix_colours(accent, "#000000", 0.35);

  // Step 3: the hues, picked by how they look rather than by the name they sit under.
  std::map<std::string, std::string> hues;
  // Hues are picked independently, so one palette entry can serve several of them where the ranges
  // overlap.
  hues["red"] = pick_hue_colour(palette, "red", {"error", "red"});
  hues["green"] = pick_hue_colour(palette, "green", {"green"});
  hues["yellow"] = pick_hue_colour(palette, "yellow", {"yellow", "orange"});
  hues["blue"] = pick_hue_colour(palette, "blue", {"blue"});
  hues["magenta"] = pick_hue_colour(palette, "magenta", {"purple"});
  hues["cyan"] = pick_hue_colour(palette, "cyan", {"cyan"});

  // Step 4: the neutrals.
  const std::string white_black = get(palette, "white_black");
  std::string n_black, n_bright_black, n_white, n_bright_white;
  if (dark) {
    n_black = mix_colours(bg, fg, 0.16);
    n_bright_black = mix_for_contrast(fg, bg, 0.42, 3.0);
    n_white = fg;
    n_bright_white = white_black.empty() ? "#ffffff" : white_black;
    // A bright white with less contrast than the plain foreground would look weaker than normal
    // white, so pure white takes its place.
    if (contrast_ratio(n_bright_white, bg) < contrast_ratio(fg, bg)) n_bright_white = "#ffffff";
  } else {
    n_black = white_black.empty() ? "#222222" : white_black;
    n_bright_black = mix_for_contrast(fg, bg, 0.55, 3.0);
    // On light themes both whites are tints of the background: with black on white they are
    // #a6a6a6 and #cccccc, the bright one nearer the background.
    n_white = mix_colours(bg, fg, 0.35);
    n_bright_white = mix_colours(bg, fg, 0.2);
  }

  // Step 5: the selection, with the opacity sel_bg may carry in two more digits.
  const std::string sel = get(palette, "sel_bg");
  // Keeps the hash and six digits. A shorter or empty text is returned whole, since substr throws
  // only when the start lies past the end.
  const std::string s7 = sel.substr(0, 7);
  const auto sel_digits = drop_hashes(sel);
  // Eight digits mean the last two are the opacity: "#33669980" gives 128 / 255, about 0.5.
  // Otherwise 0.55 stays.
  const bool has_opacity = sel_digits.size() == 8;
  double opacity = 0.55;
  if (has_opacity) opacity = hex_byte(sel_digits, 6).value_or(0) / 255.0;
  const std::string selection = rgba_text(s7, opacity);
  // The inactive selection has 55 percent of the active opacity. An opacity of zero is replaced by
  // the default 0.55 before that, so the inactive selection still shows.
  const std::string inactive =
      (has_opacity && opacity != 0) ? rgba_text(s7, opacity * 0.55) : rgba_text(s7, 0.55 * 0.55);

  // Step 6: the surfaces.
  const std::string second_bg = get(palette, "second_bg"), contrast = get(palette, "contrast");
  // Palettes without these two surfaces use the plain background for them.
  const std::string second = second_bg.empty() ? bg : second_bg;
  const std::string deep = contrast.empty() ? bg : contrast;
  const std::string line = mix_colours(bg, fg, dark ? 0.13 : 0.16);

  // Step 7: the window variables.
  const std::string bg0 = dark ? deep : mix_colours(bg, "#000000", 0.03);
  const std::string glow = mix_colours(second, accent, 0.1);
  const std::string text = contrast_ratio(fg, bg) < 4.5 ? hex_form(fg) : fg;
  // Light themes try orange before yellow, but either entry must still read as yellow to be taken.
  const std::string warn =
      dark ? hues["yellow"] : pick_hue_colour(palette, "yellow", {"orange", "yellow"});
  const std::string on_accent =
      contrast_ratio(accent, "#000000") > contrast_ratio(accent, "#ffffff") ? "#000000" : "#ffffff";

  // Step 8: the focus ring must stand out against every surface it can sit on.
  const std::string target = dark ? "#ffffff" : "#000000";
  const std::array<std::string, 6> surfaces = {bg0, bg, bg, glow, second, deep};
  std::string focus = accent;
  for (double t = 0;;) {
    // Starts above any possible contrast, which is at most 21, so the first surface always
    // replaces it.
    double m = 1e9;
    for (const auto& s : surfaces) m = std::min(m, contrast_ratio(focus, s));
    // The first pass tests the accent itself, so an accent with a contrast of 3 against every
    // surface is kept unchanged. Reaching t = 1 ends the loop even if some surface still falls
    // short.
    if (t >= 1 || m >= 3.0) break;
    t = std::min(t + 0.04, 1.0);
    // Mixes from the accent each time, not from the last focus colour, so t stays the true share
    // of the target.
    focus = mix_colours(accent, target, t);
  }

  DerivedTheme out;
  out.dark = dark;
  // The three muted text colours start at falling shares of the foreground, 0.82, 0.62 and 0.52,
  // and aim at falling contrasts, 4.5, 3.6 and 3.0.
  out.css = {
      {"--bg-0", bg0},
      {"--bg-1", bg},
      {"--bg-glow", glow},
      {"--panel", rgba_text(second, 0.78)},
      {"--chrome", dark ? rgba_text(deep, 0.7) : rgba_text(second, 0.7)},
      {"--term-bg", bg},
      {"--line", line},
      {"--line-soft", mix_colours(bg, fg, dark ? 0.08 : 0.1)},
      {"--line-strong", mix_colours(line, accent, 0.45)},
      {"--text", text},
      {"--text-dim", mix_for_contrast(fg, bg, 0.82, 4.5)},
      {"--text-mute", mix_for_contrast(fg, bg, 0.62, 3.6)},
      {"--label", mix_for_contrast(fg, bg, 0.52, 3.0)},
      {"--accent", accent},
      {"--accent-2", hues["blue"]},
      {"--accent-soft", rgba_text(accent, dark ? 0.16 : 0.14)},
      {"--accent-faint", rgba_text(accent, dark ? 0.035 : 0.05)},
      {"--ok", hues["green"]},
      {"--warn", warn},
      {"--err", hues["red"]},
      {"--on-accent", on_accent},
      {"--focus", focus},
  };

  // Step 9: the terminal colours.
  out.term = {
      {"background", bg},
      {"foreground", fg},
      {"cursor", contrast_ratio(accent, bg) < 2.5 ? fg : accent},
      {"cursorAccent", bg},
      {"selectionBackground", selection},
      {"selectionInactiveBackground", inactive},
      {"black", n_black},
      {"red", hues["red"]},
      {"green", hues["green"]},
      {"yellow", hues["yellow"]},
      {"blue", hues["blue"]},
      {"magenta", hues["magenta"]},
      {"cyan", hues["cyan"]},
      {"white", n_white},
      {"brightBlack", n_bright_black},
      {"brightRed", bright_variant(dark, hues, "red")},
      {"brightGreen", bright_variant(dark, hues, "green")},
      {"brightYellow", bright_variant(dark, hues, "yellow")},
      {"brightBlue", bright_variant(dark, hues, "blue")},
      {"brightMagenta", bright_variant(dark, hues, "magenta")},
      {"brightCyan", bright_variant(dark, hues, "cyan")},
      {"brightWhite", n_bright_white},
  };

  // Step 10.
  out.swatch = {bg,           accent,         hues["red"], hues["yellow"], hues["green"],
                hues["blue"], hues["magenta"]};
  return out;
}

}  // namespace ot::user_themes
