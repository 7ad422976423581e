// The options terminals start with (scrollback, saved contents, the font), taken from the
// core's options store and followed as they change, and the fonts the window waits for.

import { FONT_KEYS, applyAll, fontState, loadFirstFaces, takeFontOption } from './fonts.js';
import { sessions } from './hooks.js';

// The widget's font list (the family, the bundled one, Menlo, the system's monospace).
export { css as fontStack } from '../fonts/rules.js';
export { migrateFontSize } from './fonts.js';

export const terminalOptions = {
  scrollback: 50000,
  restoreContents: true,
  font: fontState.font,  // the font setting; fonts.js owns it
};

const scrollbackRule = (v) => {
  const panel = window.OTOptions;
  if (panel && typeof panel.scrollbackRule === 'function') return panel.scrollbackRule(v);
  return 50000;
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

export function takeOptions(options) {
  terminalOptions.scrollback = scrollbackRule(options.scrollback);
  terminalOptions.restoreContents = options.restore_contents !== false;
  for (const key of Object.keys(FONT_KEYS)) if (key in options) takeFontOption(key, options[key]);
}

export function onOptionChanged(payload) {
  if (!payload || typeof payload !== 'object') return;
  const { key, value } = payload;
  if (key === 'scrollback') {
    terminalOptions.scrollback = scrollbackRule(value);
    sessions.applyScrollback(terminalOptions.scrollback);
  } else if (key === 'restore_contents') {
    terminalOptions.restoreContents = value !== false;
    sessions.keepContents(terminalOptions.restoreContents);
  } else if (key === 'recent_expire_days') {
    sessions.refreshRecent();
  } else if (takeFontOption(key, value)) {
    applyAll();
  }
}

const CHROME_FACES = ['500 13px "JetBrains Mono"', '700 16px "Chakra Petch"'];

export const loadFonts = () => loadFirstFaces(CHROME_FACES);

export const chromeFontsLoaded = () => CHROME_FACES.every((face) => {
  try { return document.fonts.check(face); } catch (e) { return false; }
});
