// The README and example theme written into a new themes folder. People read these, so they are
// plain prose; the facts in them (keys, colour forms, built-in keys) must match what the loader
// accepts, which the folder tests check by loading the example.
#include "user_themes/themes_folder.hpp"

namespace ot::user_themes {

// Returns a view of text built into the program, so nothing is allocated and the view stays valid
// while the program runs. The prose repeats rules that live elsewhere as code: the 17 palette
// names stand in the order of kPaletteNames, the six colour forms are those parse_theme_colour
// takes, the 64-character limit and format 1 are checked in parse_theme_json, and the sample
// mistake is worded as check_colour_group words it. The compiler can't connect them, so a change
// to one of those needs the same change here.
std::string_view themes_readme_text() {
  // The raw literal keeps quotes and line breaks as typed and ends only at a closing parenthesis
  // followed by OTREADME and a quote, so the prose needs no escapes. The text starts straight
  // after the opening parenthesis; a line break there would put an empty line above the heading.
  static constexpr std::string_view kText = R"OTREADME(# Your themes

Each folder here is one theme of your own. A folder holds one file, `theme.json`. The folder's
name gives the theme its id: `Midnight Kelp/` becomes `user:midnight-kelp` (letters and digits
kept, lower-cased, anything else in between becomes one `-`).

The easiest start is to copy the `example/` folder, rename the copy, change the colours and save.
A saved change shows in the app within about a second. Your themes appear under "Your themes"
in the theme picker.

## What goes in theme.json

Colours are written in one of six forms, and nothing else is accepted:
`#rgb`, `#rgba`, `#rrggbb`, `#rrggbbaa`, `rgb(r, g, b)` and `rgba(r, g, b, a)`.

Comments (`// ...` and `/* ... */`) and a comma after the last item are fine.

```jsonc
{
  "format": 1,                 // always 1
  "name": "Midnight Kelp",     // shown in the theme picker, 1 to 64 characters
  "dark": true,                // optional; worked out from the background when left out
  "base": "kelp",              // optional; start from a built-in theme
  "palette": {                 // the colours everything else is worked out from
    "accent": "#4fd1c5"
  },
  "ui": {                      // optional; window colours set directly
    "--accent": "#4fd1c5"
  },
  "terminal": {                // optional; terminal colours set directly
    "brightRed": "#ff8f8f"
  },
  "syntax": {                  // optional; code colours
    "keyword": "#c792ea"
  },
  "font": { "family": "SF Mono", "size": 13 }   // optional; this theme's terminal font
}
```

Without `base`, all 17 palette colours are needed: bg, fg, sel_bg, second_bg, contrast, border,
accent, comments, red, orange, yellow, green, cyan, blue, purple, white_black, error.

With `base`, the palette lists only the colours to change. These built-in themes can serve as
base: keld, kelp, graphite, paper, violet-hour, hadal, moss, overcast, dune, magma, orbit,
smoulder, nocturne, daylight, slate, steel, ink, chalk, deep-teal, parchment, lantern, linen,
gloaming, neon-arcade, ultramarine, spectrum, glass, coral-dusk, peach, amethyst, lagoon, frost,
grape-soda.

## When something is wrong

A theme with a mistake is skipped, never half-loaded. Every mistake is listed in
Options › Appearance, for example:

    theme ‘Midnight Kelp’: palette.red isn't a colour

Unknown keys and colour names are only noted there and otherwise ignored.

## Good to know

- A theme's font applies while the theme is in use. The font picker's "Use for this theme only"
  adds it for you.
- This README and `example/` are created once. Change or delete them as you like; they come back
  only when you delete the `.created` file in this folder.
)OTREADME";
  // The characters have static storage and outlive this call; a view of a local std::string would
  // dangle here.
  return kText;
}

// All 17 palette colours are present because parse_theme_json demands them while the base line is
// commented out. With that line uncommented the palette entries would replace each of the base's
// 17 colours. The ui, terminal and syntax groups hold nothing but comments, which
// prepare_theme_text blanks, leaving empty objects that check_colour_group accepts.
std::string_view example_theme_text() {
  // The commented samples end in a comma and still load once uncommented, even as the only entry:
  // the comment lines after them turn into spaces, so the comma counts as trailing and is blanked
  // too. Of the palette names, sel_bg alone keeps its opacity digits when the theme is built.
  static constexpr std::string_view kText =
      R"OTEXAMPLE(// An example theme: a full copy of the built-in Violet Hour, named "Example".
// Copy this folder, rename the copy, change the colours and save.
// The format is described in ../README.md.
// Colours: #rgb, #rgba, #rrggbb, #rrggbbaa, rgb(r, g, b) or rgba(r, g, b, a).
{
  "format": 1,
  "name": "Example",
  "dark": true,
  // "base": "violet-hour",
  "palette": {
    "bg": "#292D3E",          // terminal and window background
    "fg": "#A6ACCD",          // text
    "sel_bg": "#717CB470",    // selection; the last two digits are its opacity
    "second_bg": "#34324a",   // panels and the sidebar
    "contrast": "#202331",    // the deepest surface, behind everything
    "border": "#2b2a3e",      // borders (not used for now)
    "accent": "#ab47bc",      // buttons, focus and highlights
    "comments": "#676E95",    // comments (not used for now)
    "red": "#f07178",         // red text
    "orange": "#f78c6c",      // orange text and warnings on light themes
    "yellow": "#ffcb6b",      // yellow text and warnings
    "green": "#c3e88d",       // green text and success
    "cyan": "#89ddff",        // cyan text
    "blue": "#82aaff",        // blue text and the second accent
    "purple": "#c792ea",      // magenta text
    "white_black": "#eeffff", // bright white on dark themes, black on light ones
    "error": "#ff5370"        // errors
  },
  "ui": {
    // Window variables set directly, for example:
    // "--accent": "#ab47bc",
    // Names: --bg-0, --bg-1, --bg-glow, --panel, --chrome, --term-bg, --line, --line-soft,
    // --line-strong, --text, --text-dim, --text-mute, --label, --accent, --accent-2,
    // --accent-soft, --accent-faint, --ok, --warn, --err, --on-accent, --focus
  },
  "terminal": {
    // Terminal colours set directly, for example:
    // "brightRed": "#ff8f8f",
    // Names: background, foreground, cursor, cursorAccent, selectionBackground,
    // selectionInactiveBackground, black, red, green, yellow, blue, magenta, cyan, white,
    // brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan,
    // brightWhite
  },
  "syntax": {
    // Code colours, for example:
    // "keyword": "#c792ea",
    // Names: keyword, string, number, function, type, property, comment, invalid
  }
}
)OTEXAMPLE";
  return kText;
}

}  // namespace ot::user_themes
