// The options terminals start with (scrollback, saved contents, the font), taken from the
// core's options store and followed as they change, and the fonts the window waits for.

import { invoke, sleep, storage } from './env.js';
import { sessions } from './hooks.js';

// The terminal font first, then the bundled one, then the system's monospace.
export const fontStack = (family) => `"${family}", "JetBrains Mono", ui-monospace, monospace`;

const DEFAULT_FONT = Object.freeze({
  family: 'JetBrains Mono', size: 13, lineHeight: 1.18, boldWeight: 700, ligatures: false,
});
const fontRules = {
  font_family: (v) => typeof v === 'string' && v.length >= 1 && [...v].length <= 64 && v === v.trim() &&
    !v.startsWith('.') && !v.includes('  ') && /^[\p{L}\p{N} \-_.&+()]+$/u.test(v),
  font_size: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 8 && v <= 32 && Number.isInteger(v * 2),
  line_height: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 1 && v <= 2 &&
    Math.abs(v * 100 - Math.round(v * 100)) < 1e-9,
  font_bold_weight: (v) => [500, 600, 700, 800].includes(v),
  font_ligatures: (v) => typeof v === 'boolean',
};
const fontField = {
  font_family: 'family', font_size: 'size', line_height: 'lineHeight',
  font_bold_weight: 'boldWeight', font_ligatures: 'ligatures',
};

export const terminalOptions = {
  scrollback: 50000,
  restoreContents: true,
  font: { ...DEFAULT_FONT },
};

const scrollbackRule = (v) => {
  const panel = window.OTOptions;
  if (panel && typeof panel.scrollbackRule === 'function') return panel.scrollbackRule(v);
  return 50000;
};

export function takeOptions(options) {
  terminalOptions.scrollback = scrollbackRule(options.scrollback);
  terminalOptions.restoreContents = options.restore_contents !== false;
  for (const [key, field] of Object.entries(fontField)) {
    if (key in options && fontRules[key](options[key])) terminalOptions.font[field] = options[key];
  }
}

// Versions 0.1.3 and earlier kept the font size in the page; it moves into the options once.
export function migrateFontSize(options) {
  const stored = storage.get('ot.font');
  if (stored === null) return;
  const size = stored.trim() === '' ? NaN : Number(stored);
  if (fontRules.font_size(size) && !('font_size' in options) && size !== DEFAULT_FONT.size) {
    terminalOptions.font.size = size;
    invoke('options_set', { key: 'font_size', value: size }).catch(() => {});
  }
  storage.remove('ot.font');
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
  } else if (key in fontField && fontRules[key](value)) {
    const field = fontField[key];
    if (terminalOptions.font[field] !== value) {
      terminalOptions.font[field] = value;
      sessions.applyFont(terminalOptions.font);
    }
  }
}

const CHROME_FACES = ['500 13px "JetBrains Mono"', '700 16px "Chakra Petch"'];

export async function loadFonts() {
  const { family, size, boldWeight } = terminalOptions.font;
  const faces = [
    `400 ${size}px "${family}"`, `${boldWeight} ${size}px "${family}"`,
    `italic 400 ${size}px "${family}"`, `italic ${boldWeight} ${size}px "${family}"`,
    ...CHROME_FACES,
  ];
  // A face that never settles must not hold the window up.
  await Promise.race([
    Promise.all(faces.map((face) => document.fonts.load(face).catch(() => null))),
    sleep(3000),
  ]);
  document.fonts.addEventListener('loadingdone', () => sessions.refreshGlyphs());
}

export const chromeFontsLoaded = () => CHROME_FACES.every((face) => {
  try { return document.fonts.check(face); } catch (e) { return false; }
});
