// The options terminals start with (scrollback, saved contents, the font), as the window last
// took them from the core's options store (options-follow.js takes and follows them).

import { DEFAULTS } from '../fonts/rules.js';

// The widget's font list (the family, the bundled one, Menlo, the system's monospace).
export { css as fontStack } from '../fonts/rules.js';

export const terminalOptions = {
  scrollback: 50000,
  restoreContents: true,
  font: { ...DEFAULTS },  // the font setting; fonts.js keeps it
};

// Clearing the scrollback only moves the start of the widget's ring of lines: the former lines
// stay referenced from the ring until new ones overwrite them, up to the whole scrollback's
// worth, so a flood after a `clear` holds two scrollbacks at once. Setting the length anew
// rebuilds the ring from the lines still shown; nothing shown changes.
export function dropClearedLines(term) {
  const lines = term.options.scrollback;
  term.options.scrollback = lines + 1;
  term.options.scrollback = lines;
}
