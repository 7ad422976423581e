// The core's options as the window's terminals take them: read once at start, followed as they
// change (scrollback, saved contents, Recent's age, the font), and the fonts the window waits
// for before its first terminal.

import { FONT_KEYS, applyAll, loadFacesWithin, loadFirstFaces, takeFontOption } from './fonts.js';
import { sessions } from './hooks.js';
import { terminalOptions } from './terminal-options.js';

export { migrateFontSize } from './fonts.js';

const scrollbackRule = (v) => {
  const panel = window.OTOptions;
  if (panel && typeof panel.scrollbackRule === 'function') return panel.scrollbackRule(v);
  return 50000;
};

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

const chromeFontsLoaded = () => CHROME_FACES.every((face) => {
  try { return document.fonts.check(face); } catch (e) { return false; }
});

// The start waits for these faces a bounded time only; on a busy machine they may still be on
// their way when asked, so a check of whether they load at all gives them `ms` more.
export async function chromeFontsLoadedWithin(ms) {
  if (!chromeFontsLoaded()) await loadFacesWithin(CHROME_FACES, ms);
  return chromeFontsLoaded();
}
