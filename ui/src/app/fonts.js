// The font terminals draw with: the setting (kept by the core's options), a theme's own font,
// the picker's preview and the zoom on top; applying it to each widget (ligatures, the glyph
// atlas, the four faces), the zoom commands, saving, and the operations the picker and Options
// › Terminals › Font are handed through OTFonts.attach.

import { invoke, sleep, storage } from './env.js';
import { allPanes, focusedPane } from './model.js';
import { hooks } from './hooks.js';
import { refit } from './pane.js';
import { paneThemeKey, shownTheme, themeKey } from './themes.js';
import { focusWidgetNow } from './keyboard.js';
import { terminalOptions } from './terminal-options.js';
import {
  BUNDLED, DEFAULTS, css, ligatureRanges, themeFont, validBold, validFamily, validLine, validSize,
} from '../fonts/rules.js';

const ZOOM_KEY = 'ot.fontZoom';
const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

// Settings keys and the font members they hold, each with its rule.
export const FONT_KEYS = Object.freeze({
  font_family: ['family', validFamily],
  font_size: ['size', validSize],
  line_height: ['lineHeight', validLine],
  font_bold_weight: ['boldWeight', validBold],
  font_ligatures: ['ligatures', (v) => typeof v === 'boolean'],
});
const KEY_OF = Object.fromEntries(Object.entries(FONT_KEYS).map(([key, [member]]) => [member, key]));
const RULE_OF = Object.fromEntries(Object.values(FONT_KEYS));

function readZoom() {
  const stored = storage.get(ZOOM_KEY);
  const n = stored === null ? 0 : Math.round(Number(stored));
  return Number.isFinite(n) ? clamp(n, -24, 24) : 0;
}

// The setting is the one new terminals start with.
export const fontState = { font: terminalOptions.font, preview: null, zoom: readZoom() };

const table = () => (window.OT_THEMES && typeof window.OT_THEMES === 'object' ? window.OT_THEMES : {});

// Takes one settings key when its value passes and differs; true when it changed.
export function takeFontOption(key, value) {
  const entry = FONT_KEYS[key];
  if (!entry || !entry[1](value) || fontState.font[entry[0]] === value) return false;
  fontState.font[entry[0]] = value;
  return true;
}

export function fontFor(key) {
  const { font, preview, zoom } = fontState;
  const out = { ...font };
  if (preview) {
    Object.assign(out, { family: preview.family, size: preview.size, lineHeight: preview.lineHeight, ligatures: preview.ligatures });
  } else {
    const own = themeFont(table()[key] && table()[key].font);
    if (own && own.family) out.family = own.family;
    if (own && own.size) out.size = own.size;
  }
  out.size = clamp(out.size + zoom, 8, 32);
  return out;
}

const loadedFaces = new Set();

export const facesOf = (f) => {
  const list = css(f.family);
  return [`400 ${f.size}px ${list}`, `${f.boldWeight} ${f.size}px ${list}`,
    `italic 400 ${f.size}px ${list}`, `italic ${f.boldWeight} ${f.size}px ${list}`];
};

// True when a face this page had not loaded before has loaded now.
export async function loadFaces(f) {
  const fresh = facesOf(f).filter((face) => !loadedFaces.has(face));
  for (const face of fresh) loadedFaces.add(face);
  if (!fresh.length || !document.fonts) return false;
  const loaded = await Promise.all(fresh.map((face) => document.fonts.load(face).catch(() => [])));
  return loaded.some((faces) => Array.isArray(faces) && faces.length > 0);
}

function redraw(pane) {
  try { pane.term.clearTextureAtlas(); } catch (e) { /* the DOM renderer has none */ }
  refit(pane);
}

// The font's own features are on unless turned off, so the off state is set as well: a pane
// left alone would join `=>` and `!=` with the setting off. They are set on the pane's host,
// which is there before the widget opens and which the widget's rows inherit from.
export function setLigatures(pane, on) {
  const term = pane.term;
  if (on && pane.joiner === undefined) {
    try { pane.joiner = term.registerCharacterJoiner(ligatureRanges); } catch (e) { pane.joiner = null; }
  } else if (!on && pane.joiner !== undefined) {
    try { if (pane.joiner !== null) term.deregisterCharacterJoiner(pane.joiner); } catch (e) { /* gone with the widget */ }
    pane.joiner = undefined;
  }
  pane.ligatures = on;
  for (const el of [pane.host, term.element]) {
    if (!el) continue;
    el.style.fontVariantLigatures = on ? 'normal' : 'none';
    el.style.fontFeatureSettings = on ? '"calt" 1, "liga" 1' : '"calt" 0, "liga" 0';
  }
}

export function applyFont(pane, key) {
  if (!pane || pane.dead || !pane.term) return;
  const f = fontFor(key === undefined ? paneThemeKey(pane) : themeKey(key));
  const o = pane.term.options;
  let changed = false;
  const set = (name, value) => { if (o[name] !== value) { o[name] = value; changed = true; } };
  set('fontFamily', css(f.family));
  set('fontSize', f.size);
  set('lineHeight', f.lineHeight);
  set('fontWeightBold', f.boldWeight);
  if (pane.ligatures !== f.ligatures) {
    setLigatures(pane, f.ligatures);
    changed = true;
  }
  if (!changed) return;
  redraw(pane);
  loadFaces(f).then((fresh) => { if (fresh && !pane.dead) redraw(pane); }).catch(() => {});
}

const fontsApi = () => (window.OTFonts && typeof window.OTFonts === 'object' ? window.OTFonts : null);

export function applyAll() {
  for (const pane of allPanes()) applyFont(pane);
  const api = fontsApi();
  if (api && typeof api.changed === 'function') {
    try { api.changed(); } catch (e) { console.error('Ombrel: refreshing the font options failed', e); }
  }
}

export function zoomBy(delta) {
  const size = fontState.font.size;
  fontState.zoom = delta === 0 ? 0 : clamp(fontState.zoom + delta, 8 - size, 32 - size);
  storage.set(ZOOM_KEY, String(fontState.zoom));
  applyAll();
}

export async function save(patch) {
  const entries = Object.entries(patch || {});
  for (const [member, value] of entries) {
    if (!RULE_OF[member] || !RULE_OF[member](value)) throw new Error(`that ${member} isn't valid`);
  }
  const old = Object.fromEntries(entries.map(([member]) => [member, fontState.font[member]]));
  Object.assign(fontState.font, patch);
  applyAll();
  try {
    for (const [member, value] of entries) await invoke('options_set', { key: KEY_OF[member], value });
  } catch (e) {
    Object.assign(fontState.font, old);
    applyAll();
    throw e;
  }
}

export async function saveThemeFont(font) {
  const key = shownTheme();
  const theme = table()[key];
  if (!theme || theme.user !== true) throw new Error('only your own themes can keep a font');
  await invoke('user_theme_font', { id: key, font: font || null });
  const kept = font ? themeFont(font) : null;
  if (kept) theme.font = kept;
  else delete theme.font;
  applyAll();
}

export function setPreview(font) {
  fontState.preview = font ? { ...font } : null;
  applyAll();
}

// Versions 0.1.3 and earlier kept the font size in the page; it moves into the options once.
export function migrateFontSize(options) {
  const stored = storage.get('ot.font');
  if (stored === null) return;
  const size = stored.trim() === '' ? NaN : Number(stored);
  if (validSize(size) && !('font_size' in options) && size !== DEFAULTS.size) {
    fontState.font.size = size;
    invoke('options_set', { key: 'font_size', value: size }).catch(() => {});
  }
  storage.remove('ot.font');
}

// Asks for the faces and waits for them `ms` at the most; a face that fails is not waited for.
export async function loadFacesWithin(faces, ms) {
  if (!document.fonts) return;
  await Promise.race([
    Promise.all(faces.map((face) => document.fonts.load(face).catch(() => null))),
    sleep(ms),
  ]);
}

// The first terminals' faces before any terminal exists, so the glyph cache never holds a
// fallback face; later face loads redraw every terminal.
export async function loadFirstFaces(extra) {
  const f = fontFor(shownTheme());
  const faces = facesOf(f);
  for (const face of faces) loadedFaces.add(face);
  if (!document.fonts) return;
  await loadFacesWithin([...faces, ...extra], 3000);
  document.fonts.addEventListener('loadingdone', () => {
    for (const pane of allPanes()) if (pane.opened) redraw(pane);
  });
}

export function wireFonts() {
  hooks.themeFont = (pane, key) => applyFont(pane, key);
  const api = fontsApi();
  if (!api || typeof api.attach !== 'function') return;
  api.attach({
    get setting() { return { ...fontState.font }; },
    get zoom() { return fontState.zoom; },
    get theme() {
      const key = shownTheme();
      const t = table()[key] || {};
      return { key, name: String(t.name || key), user: t.user === true, font: themeFont(t.font) };
    },
    get colours() { const t = table()[shownTheme()]; return (t && t.term) || {}; },
    preview: setPreview,
    save,
    saveThemeFont,
    focusTerm: () => { if (focusedPane()) focusWidgetNow(); },
  });
}

export const fontCommands = () => ({
  'font:1': () => zoomBy(1),
  'font:-1': () => zoomBy(-1),
  'font:0': () => zoomBy(0),
});

export { BUNDLED };
