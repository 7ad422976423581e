// OTFonts: the terminal font rules the core shares, the CSS font list, a theme's own font, the
// ligature joiner, the "Terminal font" picker and Options › Terminals › Font. Loaded before the
// user themes and the main page script, which use its checks; the main page script attaches the
// font operations it owns.

import {
  BOLD_WEIGHTS, BUNDLED, DEFAULTS, GLYPHS, PANGRAMS, css, ligatureRanges, themeFont, validBold,
  validFamily, validLine, validSize,
} from './fonts/rules.js';
import { listFonts, shared } from './fonts/state.js';
import { isOpen, open, parts } from './fonts/picker.js';
import { fontSection, refreshSection } from './fonts/section.js';
import { smoke } from './fonts/smoke.js';

window.OTFonts = Object.freeze({
  BUNDLED,
  DEFAULTS,
  BOLD_WEIGHTS,
  PANGRAMS,
  GLYPHS,
  validFamily,
  validSize,
  validLine,
  validBold,
  css,
  themeFont,
  ligatureRanges,
  attach(ops) {
    shared.ops = ops;
    refreshSection();
    // Known before the first opening, which asks again.
    listFonts().catch(() => {});
  },
  changed() { refreshSection(); },
  open: () => open(),
  isOpen: () => isOpen(),
  list: () => listFonts(),
  smoke: (context) => smoke(parts, context),
});

if (window.OTCommands && typeof window.OTCommands.implement === 'function') {
  window.OTCommands.implement({ fontPicker: () => { open(); } });
}

const addSection = () => {
  const options = window.OTOptions;
  if (options && typeof options.addSection === 'function') options.addSection(fontSection);
};
// Options loads after this file; its panel is there once the page has loaded.
if (window.OTOptions) addSection();
else document.addEventListener('DOMContentLoaded', addSection, { once: true });
