// The window's and each terminal's theme: which key a text names, painting the window and the
// panes from the theme table (OT_THEMES from themes.js, with the person's own themes merged in by
// user-themes.js), the override that shows the window's theme everywhere, and cycling themes.
// The picker builds on these.

import { byId, root, storage } from './env.js';
import { toast } from './frame.js';
import { hooks } from './hooks.js';
import { allPanes } from './model.js';

const own = (o, k) => !!o && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);
const table = () => (window.OT_THEMES && typeof window.OT_THEMES === 'object' ? window.OT_THEMES : {});
const aliases = () => (window.OT_THEME_ALIASES && typeof window.OT_THEME_ALIASES === 'object' ? window.OT_THEME_ALIASES : {});
const USER_KEY = /^user:[a-z0-9-]{1,64}$/;

let shown = 'keld';  // the global theme on screen now, stored or previewed

// The theme key a text names: a key of the table, or an old key of one. Only own entries count,
// so names every object has (constructor, __proto__) are never themes.
export function knownTheme(key) {
  if (typeof key !== 'string') return null;
  if (own(table(), key)) return key;
  const a = aliases();
  if (own(a, key) && typeof a[key] === 'string' && own(table(), a[key])) return a[key];
  return null;
}

export const themeKey = (key) => knownTheme(key) || 'keld';
export const isUserKey = (key) => typeof key === 'string' && USER_KEY.test(key);
export const shownTheme = () => shown;
export const storedTheme = () => storage.get('ot.theme');
export const overrideOn = () => storage.get('ot.themeOverride') === '1';
const themeOf = (key) => table()[themeKey(key)] || null;
const nameOf = (key) => { const t = themeOf(key); return t ? String(t.name) : 'KELD'; };

// The variables a theme sets: keld's, in its order.
const varNames = () => { const k = table().keld; return k && k.css ? Object.keys(k.css) : []; };

export function paneThemeKey(pane) {
  if (!overrideOn() && pane && knownTheme(pane.theme)) return knownTheme(pane.theme);
  return shown;
}

// The terminal widget's colours for a new pane.
export function termFor(pane) {
  const t = themeOf(paneThemeKey(pane));
  return t && t.term ? t.term : null;
}

export function applyTheme(key, preview) {
  const k = themeKey(key);
  if (!preview) storage.set('ot.theme', k);
  shown = k;
  const theme = table()[k];
  if (theme) {
    for (const [name, value] of Object.entries(theme.css || {})) root.style.setProperty(name, String(value));
    root.setAttribute('data-theme', k);
    root.classList.toggle('light', !theme.dark);
    root.style.colorScheme = theme.dark ? 'dark' : 'light';
    const label = byId('theme-name');
    if (label) label.textContent = String(theme.name);
  }
  for (const pane of allPanes()) paintPane(pane);
}

function paintSwatch(pane) {
  const btn = pane.swatchBtn || (pane.el && pane.el.querySelector('.pane-swatch'));
  if (!btn) return;
  btn.hidden = false;
  const mine = knownTheme(pane.theme);
  const theme = themeOf(paneThemeKey(pane));
  const colours = theme && Array.isArray(theme.swatch) ? theme.swatch.slice(0, 5) : [];
  btn.replaceChildren(...colours.map((c) => {
    const dot = document.createElement('span');
    dot.className = 'swatch-dot';
    dot.style.background = String(c);
    return dot;
  }));
  let text;
  if (mine) {
    text = `This terminal's theme: ${nameOf(mine)}`;
    if (overrideOn()) text += ` (overridden: showing ${nameOf(shown)} everywhere)`;
  } else {
    text = `Theme: ${nameOf(shown)}, same as the window`;
  }
  btn.title = `${text}. Click to choose a theme for this terminal.`;
  btn.setAttribute('aria-label', `${text}. Choose a theme for this terminal`);
}

export function paintPane(pane, key) {
  if (!pane || pane.dead) return;
  const k = themeKey(key === undefined ? paneThemeKey(pane) : key);
  const theme = table()[k];
  if (!theme) return;
  const ownTheme = k !== shown;
  if (pane.el) {
    for (const name of varNames()) {
      if (ownTheme && own(theme.css, name)) pane.el.style.setProperty(name, String(theme.css[name]));
      else pane.el.style.removeProperty(name);
    }
    pane.el.style.colorScheme = ownTheme ? (theme.dark ? 'dark' : 'light') : '';
    pane.el.classList.toggle('own-theme', ownTheme);
  }
  if (pane.term && theme.term) pane.term.options.theme = { ...theme.term };
  hooks.themeFont(pane, k);
  paintSwatch(pane);
}

export function setThemeOverride(on) {
  storage.set('ot.themeOverride', on ? '1' : '0');
  for (const pane of allPanes()) paintPane(pane);
  hooks.themeOverrideChanged(on);
}

export function cycleTheme() {
  hooks.closePicker(false);
  const keys = Object.keys(table());
  if (!keys.length) return;
  const at = keys.indexOf(themeKey(storedTheme()));
  applyTheme(keys[(at + 1) % keys.length], false);
}

// A saved pane's theme: known keys are kept, a user theme that isn't loaded now is kept for when
// it is back, anything else is dropped.
export function restoredTheme(text) {
  if (typeof text !== 'string' || !text) return null;
  if (knownTheme(text)) return text;
  return isUserKey(text) ? text : null;
}

export function themeCommands() {
  return {
    cycleTheme: () => cycleTheme(),
    themeOverride: () => {
      const on = !overrideOn();
      setThemeOverride(on);
      toast(on ? 'Every terminal shows the window’s theme now.' : 'Terminals show their own themes again.');
    },
  };
}

// Called by user-themes.js after every merge of the person's themes.
export function themesChanged() {
  applyTheme(hooks.previewedTheme() || storedTheme(), true);
  hooks.rebuildPicker();
}

export function wireThemes() {
  Object.assign(hooks, { themes: { termFor, paintPane } });
  window.OTThemesChanged = themesChanged;
}
