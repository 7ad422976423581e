// The theme picker, for the window's theme or one terminal's: search (by name, or "light" and
// "dark"), groups, a cursor that previews on hover and the arrow keys, and a choice kept only on
// Enter or a click. Escape or a press outside restores exactly what showed before.

import { byId } from './env.js';
import { focusWidgetNow } from './keyboard.js';
import { hooks, sessions } from './hooks.js';
import { focusedPane } from './model.js';
import { label } from './names.js';
import { shortcutOf } from './registry.js';
import {
  applyTheme, knownTheme, overrideOn, paintPane, setThemeOverride, shownTheme, storedTheme, themeKey,
} from './themes.js';

const GROUPS = ['Ombrel', 'Flavors', 'Your themes'];
const OVERRIDE_NOTE = 'The override is on, so every terminal shows the global theme. Your choice here is kept and shows once it’s off.';

const picker = { el: null, list: null, search: null, toggle: null, note: null, rows: [], cursor: -1, open: false, target: null };
const table = () => (window.OT_THEMES && typeof window.OT_THEMES === 'object' ? window.OT_THEMES : {});

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function swatchOf(colours) {
  const box = el('span', 'tp-swatch');
  for (const c of Array.isArray(colours) ? colours : []) {
    const dot = el('span', 'swatch-dot');
    dot.style.background = String(c);
    box.append(dot);
  }
  return box;
}

function make() {
  if (picker.el) return true;
  const root = byId('theme-picker');
  if (!root) return false;
  root.setAttribute('role', 'dialog');
  const head = el('div', 'tp-head');
  const title = el('span', 'tp-title');
  const switchLabel = el('label', 'tp-override');
  const toggle = el('input');
  toggle.type = 'checkbox';
  switchLabel.append(toggle, document.createTextNode(' Same theme in every terminal'));
  head.append(title, switchLabel);
  const search = el('input', 'tp-search');
  search.type = 'search';
  search.spellcheck = false;
  const note = el('div', 'tp-note', OVERRIDE_NOTE);
  note.hidden = true;
  const list = el('div', 'tp-list');
  list.setAttribute('role', 'listbox');
  const foot = el('div', 'tp-foot');
  root.replaceChildren(head, search, note, list, foot);
  Object.assign(picker, { el: root, title, search, note, list, toggle, foot });

  search.addEventListener('input', () => build());
  search.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      move(picker.cursor + (e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      closePicker(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      closePicker(false);
    }
  });
  root.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closePicker(false); }
  });
  toggle.addEventListener('change', () => { setThemeOverride(toggle.checked); search.focus(); });
  document.addEventListener('mousedown', (e) => {
    if (!picker.open) return;
    const t = e.target;
    if (t && t.closest && (t.closest('#theme-picker') || t.closest('#btn-theme') || t.closest('.pane-swatch'))) return;
    closePicker(false);
  }, true);
  return true;
}

const globalName = () => String((table()[shownTheme()] || {}).name || 'KELD');

// The rows for the search text, grouped, with the cursor on the current choice.
export function build() {
  if (!picker.el) return;
  const q = picker.search.value.trim().toLowerCase();
  const target = picker.target;
  const current = target ? (knownTheme(target.theme) || '') : themeKey(storedTheme());
  const rows = [];
  const parts = [];
  const addRow = (key, name, colours) => {
    const row = el('div', 'tp-row');
    row.setAttribute('role', 'option');
    const chosen = key === current;
    row.setAttribute('aria-selected', chosen ? 'true' : 'false');
    row.append(el('span', 'tp-check', chosen ? '✓' : ''), el('span', 'tp-name', name), swatchOf(colours));
    const index = rows.length;
    row.addEventListener('mouseenter', () => { if (picker.cursor !== index) move(index); });
    row.addEventListener('click', () => { picker.cursor = index; closePicker(true); });
    rows.push({ key, el: row });
    parts.push(row);
  };
  if (target && (q === '' || 'window theme'.includes(q))) {
    const global = table()[shownTheme()];
    addRow('', `Window theme (${globalName()})`, global ? global.swatch : []);
  }
  const groups = new Map(GROUPS.map((g) => [g, []]));
  for (const [key, theme] of Object.entries(table())) {
    if (!theme || typeof theme !== 'object') continue;
    const name = String(theme.name);
    const match = name.toLowerCase().includes(q) || (q === 'light' && !theme.dark) || (q === 'dark' && !!theme.dark);
    if (match && groups.has(theme.group)) groups.get(theme.group).push([key, theme]);
  }
  for (const [group, themes] of groups) {
    if (!themes.length) continue;
    const header = el('div', 'tp-group', group);
    header.setAttribute('role', 'presentation');
    parts.push(header);
    for (const [key, theme] of themes) addRow(key, String(theme.name) + (theme.dark ? '' : '  ☀︎'), theme.swatch);
  }
  picker.list.replaceChildren(...(parts.length ? parts : [el('div', 'tp-empty', 'No theme matches.')]));
  picker.rows = rows;
  const at = rows.findIndex((r) => r.key === current);
  picker.cursor = -1;
  if (rows.length) move(at >= 0 ? at : 0, q !== '');
}

function preview(key) {
  if (picker.target) paintPane(picker.target, key === '' ? shownTheme() : key);
  else applyTheme(key, true);
}

function move(index, show = true) {
  const n = picker.rows.length;
  if (!n) return;
  const i = ((index % n) + n) % n;
  picker.rows.forEach((r, k) => r.el.classList.toggle('cursor', k === i));
  picker.cursor = i;
  const row = picker.rows[i].el;
  if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  if (show) preview(picker.rows[i].key);
}

function showOverride() {
  if (!picker.el) return;
  picker.toggle.checked = overrideOn();
  picker.note.hidden = !(picker.open && picker.target && overrideOn());
}

function place(target) {
  const style = picker.el.style;
  const btn = target && (target.swatchBtn || (target.el && target.el.querySelector('.pane-swatch')));
  if (!btn) { style.top = ''; style.left = ''; picker.list.style.maxHeight = ''; return; }
  const r = btn.getBoundingClientRect();
  const width = picker.el.offsetWidth || 340;
  const top = Math.min(r.bottom + 6, Math.max(8, window.innerHeight - 260));
  const left = Math.min(Math.max(8, r.right - width), window.innerWidth - width - 8);
  style.top = `${top}px`;
  style.left = `${left}px`;
  picker.list.style.maxHeight = `${Math.max(140, Math.min(460, window.innerHeight - top - 150))}px`;
}

export function openPicker(target) {
  if (!make()) return;
  if (picker.open) {
    const same = picker.target === target;
    closePicker(false);
    if (same) return;
  }
  picker.target = target || null;
  picker.open = true;
  const name = target ? label(target) : '';
  picker.title.textContent = target ? `Theme for ${name}` : 'Theme for all terminals';
  picker.el.setAttribute('aria-label', target ? `Choose a theme for ${name}` : 'Choose the global theme');
  picker.search.placeholder = `Search ${Object.keys(table()).length} themes…`;
  const next = shortcutOf('cycleTheme');
  picker.foot.textContent = `↑↓ preview · ↵ keep · esc cancel${next ? ` · ${next} next` : ''}`;
  picker.el.classList.toggle('for-pane', !!target);
  picker.el.hidden = false;
  showOverride();
  place(picker.target);
  picker.search.value = '';
  build();
  picker.search.focus();
}

export function closePicker(keep) {
  if (!picker.open) return;
  const row = picker.cursor >= 0 ? picker.rows[picker.cursor] : null;
  const target = picker.target;
  picker.open = false;
  picker.el.hidden = true;
  picker.target = null;
  if (target) {
    if (keep && row) {
      target.theme = row.key || null;
      sessions.scheduleSave();
    }
    paintPane(target);
  } else if (keep && row) {
    applyTheme(row.key, false);
  } else {
    applyTheme(storedTheme(), true);
  }
  focusWidgetNow();
}

export const pickerState = () => picker;

export function pickerCommands() {
  return {
    terminalTheme: () => { const pane = focusedPane(); if (pane) openPicker(pane); },
    themePicker: () => openPicker(null),
  };
}

export function wirePicker() {
  Object.assign(hooks, {
    closePicker: (keep) => closePicker(!!keep),
    closePickerFor: (pane) => { if (picker.open && picker.target === pane) closePicker(false); },
    previewedTheme: () => (picker.open && !picker.target && picker.cursor >= 0 ? picker.rows[picker.cursor].key : null),
    rebuildPicker: () => { if (picker.open) build(); },
    themeOverrideChanged: () => showOverride(),
  });
}
