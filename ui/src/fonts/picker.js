// The "Terminal font" dialog: installed monospaced families with a sample each, size, line
// spacing, ligatures and "this theme only"; the cursor previews on every terminal, Enter keeps,
// Escape cancels. Built on first use; fonts_list is asked on every opening.

import { BUNDLED, PANGRAMS, css, validLine, validSize } from './rules.js';
import { platformText } from '../shared/platform.js';
import {
  announce, hundredths, keyOf, listFonts, messageOf, node, plural, shared, tidyLine, tidySize,
} from './state.js';

let ui = null;
let session = null;      // one opening: where focus was, the sample, the start and the cursor
let generation = 0;

const shownRows = () => ui.rows.filter((r) => !r.hidden);

function buildDialog() {
  const overlay = node('div', { class: 'font-picker-overlay', hidden: true });
  const dialog = node('div', {
    class: 'font-picker', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'font-picker-title',
  });
  const head = node('div', { class: 'font-picker-head' });
  const close = node('button', { type: 'button', class: 'font-picker-close', 'aria-label': 'Cancel and close' }, '×');
  head.append(node('h2', { id: 'font-picker-title' }, 'Terminal font'), close);

  const search = node('input', {
    type: 'search', class: 'font-picker-search', 'aria-label': 'Search fonts',
    'aria-controls': 'font-picker-list', autocomplete: 'off', spellcheck: 'false',
  });
  const list = node('div', { id: 'font-picker-list', class: 'font-picker-list', role: 'listbox', 'aria-label': 'Fonts', tabindex: '-1' });
  const listColumn = node('div', { class: 'font-picker-column' });
  listColumn.append(search, list);

  const preview = node('div', { class: 'font-picker-preview', 'aria-hidden': 'true' });
  const size = node('input', { type: 'number', id: 'font-picker-size', min: '8', max: '32', step: '0.5' });
  const line = node('input', { type: 'number', id: 'font-picker-line', min: '1', max: '2', step: '0.05' });
  const ligatures = node('input', { type: 'checkbox', id: 'font-picker-ligatures', role: 'switch', class: 'opt-switch' });
  const themeOnly = node('input', { type: 'checkbox', id: 'font-picker-theme-only' });
  const themeLabel = node('label', { for: 'font-picker-theme-only' });
  const themeHint = node('p', { class: 'font-picker-hint' });
  const control = (labelText, input, unit) => {
    const row = node('div', { class: 'font-picker-control' });
    row.append(node('label', { for: input.id }, labelText), input);
    if (unit) row.append(node('span', { class: 'font-picker-unit' }, unit));
    return row;
  };
  const themeRow = node('div', { class: 'font-picker-control font-picker-theme' });
  themeRow.append(themeOnly, themeLabel);
  const controls = node('div', { class: 'font-picker-controls' });
  controls.append(control('Size', size, 'pt'), control('Line spacing', line), control('Ligatures', ligatures),
    themeRow, themeHint);
  const side = node('div', { class: 'font-picker-side' });
  side.append(preview, controls);

  const body = node('div', { class: 'font-picker-body' });
  body.append(listColumn, side);
  const status = node('p', { class: 'font-picker-status', role: 'status', 'aria-live': 'polite' });
  const foot = node('div', { class: 'font-picker-foot' });
  const cancel = node('button', { type: 'button', class: 'btn font-picker-cancel' }, 'Cancel');
  const keep = node('button', { type: 'button', class: 'btn primary font-picker-keep' }, 'Use Font');
  foot.append(node('span', { class: 'font-picker-keys' }, '↑↓ preview on your terminals · ↵ keep · esc cancel'), cancel, keep);
  dialog.append(head, body, status, foot);
  overlay.append(dialog);
  document.body.append(overlay);

  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) finish(false); });
  close.addEventListener('click', () => finish(false));
  cancel.addEventListener('click', () => finish(false));
  keep.addEventListener('click', () => finish(true));
  search.addEventListener('input', () => applySearch());
  dialog.addEventListener('keydown', onKey);
  // Keys typed in the dialog are the dialog's, whatever they are.
  dialog.addEventListener('keyup', (e) => e.stopPropagation());
  for (const [input, tidy, field] of [[size, tidySize, 'size'], [line, tidyLine, 'lineHeight']]) {
    input.addEventListener('input', () => previewNow());
    input.addEventListener('change', () => {
      if (!session) return;
      const v = hundredths(input.value);
      input.value = String(Number.isFinite(v) ? tidy(v) : session.start[field]);
      previewNow();
    });
  }
  ligatures.addEventListener('change', () => previewNow());
  themeOnly.addEventListener('change', () => {
    status.textContent = themeOnly.checked ? `Only for the theme ${session.theme.name}` : 'For every theme';
  });
  list.addEventListener('click', (e) => {
    const row = e.target.closest('.font-row');
    if (row && row.dataset.family !== undefined) moveTo(ui.rows.indexOf(rowOf(row)));
  });
  list.addEventListener('dblclick', (e) => { if (e.target.closest('.font-row')) finish(true); });

  return {
    overlay, dialog, search, list, preview, size, line, ligatures, themeOnly, themeLabel, themeHint,
    status, keep, cancel, close, rows: [], noMatch: null, titles: [],
  };
}

const rowOf = (el) => ui.rows.find((r) => r.el === el);

function families() {
  const out = [BUNDLED];
  const chosen = session.start.family;
  if (chosen !== BUNDLED && !shared.installed.includes(chosen)) out.push(chosen);
  return { bundled: out, installed: shared.installed.slice() };
}

function buildRows() {
  const { bundled, installed } = families();
  ui.list.textContent = '';
  ui.rows = [];
  ui.titles = [];
  const title = (text) => {
    const t = node('div', { class: 'font-group-title', role: 'presentation' }, text);
    ui.titles.push(t);
    ui.list.append(t);
  };
  const row = (family, first) => {
    const inUse = family === session.start.family;
    const el = node('div', {
      class: 'font-row', role: 'option', id: `font-row-${ui.rows.length}`, 'aria-selected': 'false',
      'aria-label': `${family}${first ? ', bundled' : ''}${inUse ? ', in use' : ''}`,
    });
    el.dataset.family = family;
    el.append(node('span', { class: 'font-check', 'aria-hidden': 'true' }, inUse ? '✓' : ''),
      node('span', { class: 'font-name' }, family));
    if (first) el.append(node('span', { class: 'font-tag' }, 'Bundled'));
    const sample = node('span', { class: 'font-sample' }, session.sample);
    sample.style.fontFamily = css(family);
    el.append(sample);
    ui.list.append(el);
    ui.rows.push({ el, family, hidden: false });
  };
  title('Bundled');
  bundled.forEach((f, i) => row(f, i === 0));
  title('Installed monospaced fonts');
  if (!installed.length) ui.list.append(node('p', { class: 'font-none' }, 'No other monospaced fonts installed'));
  for (const f of installed) row(f, false);
  ui.noMatch = null;
  const n = ui.rows.length;
  ui.search.placeholder = `Search ${plural(n, 'font')}…`;
}

function applySearch() {
  const text = ui.search.value.trim().toLowerCase();
  for (const r of ui.rows) {
    r.hidden = text !== '' && !r.family.toLowerCase().includes(text);
    r.el.hidden = r.hidden;
  }
  for (const t of ui.titles) t.hidden = text !== '';
  const shown = shownRows().length;
  if (ui.noMatch) { ui.noMatch.remove(); ui.noMatch = null; }
  if (!shown) {
    ui.noMatch = node('div', { class: 'font-row font-no-match', role: 'option', 'aria-disabled': 'true' }, 'No font matches.');
    ui.list.append(ui.noMatch);
  }
  ui.status.textContent = shown ? plural(shown, 'font') : 'No font matches';
  const at = ui.rows.findIndex((r) => r.family === session.cursor);
  if ((at < 0 || ui.rows[at].hidden) && shown) moveTo(ui.rows.indexOf(shownRows()[0]));
}

function readNumber(input, valid, start) {
  const v = hundredths(input.value);
  return valid(v) ? v : start;
}

function chosenFont() {
  return {
    family: session.cursor,
    size: readNumber(ui.size, validSize, session.start.size),
    lineHeight: readNumber(ui.line, validLine, session.start.lineHeight),
    ligatures: ui.ligatures.checked,
  };
}

function drawPreview(font) {
  const c = (shared.ops && shared.ops.colours) || {};
  const p = ui.preview;
  p.textContent = '';
  p.style.fontFamily = css(font.family);
  p.style.fontSize = `${Math.min(30, font.size * 1.45)}px`;
  p.style.lineHeight = String(font.lineHeight);
  p.style.background = c.background || '';
  p.style.color = c.foreground || '';
  p.append(node('div', { class: 'font-preview-head' }, `${font.family} · ${font.size} pt`),
    node('div', { class: 'font-preview-sample' }, session.sample),
    // Signs a terminal font should draw well; the Mac's key signs only where they name keys.
    node('div', { class: 'font-preview-glyphs' }, platformText('fonts.glyphs')));
  const coloured = (parts) => {
    const lineEl = node('div', { class: 'font-preview-line' });
    for (const [text, colour] of parts) {
      const span = node('span', {}, text);
      if (c[colour]) span.style.color = c[colour];
      lineEl.append(span);
    }
    return lineEl;
  };
  p.append(coloured([['~/ombrel', 'cyan'], [' on ', 'green'], ['main', 'blue'], [' ❯ ', 'magenta'], ['make test', 'yellow'], [' # 12 passed', 'brightBlack']]),
    coloured([['error:', 'red'], [' expected ', 'green'], ['`;`', 'yellow']]));
}

function previewNow() {
  if (!session) return;
  const font = chosenFont();
  drawPreview(font);
  if (shared.ops) shared.ops.preview(font);
}

function moveTo(index) {
  const r = ui.rows[index];
  if (!r || r.hidden) return;
  for (const other of ui.rows) other.el.setAttribute('aria-selected', other === r ? 'true' : 'false');
  r.el.classList.add('selected');
  for (const other of ui.rows) if (other !== r) other.el.classList.remove('selected');
  session.cursor = r.family;
  ui.search.setAttribute('aria-activedescendant', r.el.id);
  ui.list.setAttribute('aria-activedescendant', r.el.id);
  if (typeof r.el.scrollIntoView === 'function') r.el.scrollIntoView({ block: 'nearest' });
  previewNow();
}

function step(by, edge) {
  const shown = shownRows();
  if (!shown.length) return;
  const at = shown.findIndex((r) => r.family === session.cursor);
  let next;
  if (edge === 'home') next = 0;
  else if (edge === 'end') next = shown.length - 1;
  else next = Math.min(shown.length - 1, Math.max(0, (at < 0 ? 0 : at) + by));
  moveTo(ui.rows.indexOf(shown[next]));
}

function focusables() {
  return [...ui.dialog.querySelectorAll('button, input, select, [tabindex="0"]')]
    .filter((e) => !e.disabled && !e.hidden && !e.closest('[hidden]'));
}

function onKey(e) {
  e.stopPropagation();
  const inField = e.target === ui.size || e.target === ui.line;
  const inList = e.target === ui.search || e.target === ui.list || e.target.closest('.font-picker-list');
  if (e.key === 'Escape') {
    e.preventDefault();
    finish(false);
  } else if (e.key === 'Tab') {
    const all = focusables();
    if (!all.length) return;
    e.preventDefault();
    const at = all.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : (at + 1) % all.length;
    all[next].focus();
  } else if (e.key === 'Enter') {
    if (e.target.tagName === 'BUTTON') return;
    e.preventDefault();
    if (inField) e.target.dispatchEvent(new window.Event('change'));
    finish(true);
  } else if (!inField && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    e.preventDefault();
    step(e.key === 'ArrowDown' ? 1 : -1);
  } else if (!inField && (e.key === 'PageDown' || e.key === 'PageUp')) {
    e.preventDefault();
    step(e.key === 'PageDown' ? 8 : -8);
  } else if (inList && e.target !== ui.search && (e.key === 'Home' || e.key === 'End')) {
    e.preventDefault();
    step(0, e.key === 'Home' ? 'home' : 'end');
  }
}

export const isOpen = () => !!(ui && !ui.overlay.hidden);

export function open() {
  const ops = shared.ops;
  if (!ops) return false;
  if (!ui) ui = buildDialog();
  if (isOpen()) { ui.search.focus(); return true; }
  const theme = ops.theme;
  const setting = ops.setting;
  const own = theme.font || {};
  session = {
    generation: ++generation,
    before: document.activeElement,
    sample: PANGRAMS[Math.floor(Math.random() * PANGRAMS.length)],
    theme,
    start: {
      family: own.family || setting.family, size: own.size || setting.size,
      lineHeight: setting.lineHeight, ligatures: setting.ligatures,
    },
    cursor: null,
  };
  ui.search.value = '';
  ui.size.value = String(session.start.size);
  const reset = keyOf('font:0');
  ui.size.title = ops.zoom ? `Zoomed ${ops.zoom > 0 ? '+' : ''}${ops.zoom} on top of this size${reset ? ` (${reset} resets)` : ''}` : '';
  ui.line.value = String(session.start.lineHeight);
  ui.ligatures.checked = session.start.ligatures === true;
  ui.themeOnly.disabled = !theme.user;
  ui.themeOnly.checked = theme.user && !!theme.font;
  ui.themeLabel.textContent = `Use for this theme only (${theme.name})`;
  ui.themeHint.textContent = theme.user ? 'Saved in the theme’s theme.json; other themes keep your font'
    : `${theme.name} is built in; only your own themes can keep a font`;
  ui.status.textContent = '';
  buildRows();
  ui.overlay.hidden = false;
  session.cursor = session.start.family;
  moveTo(Math.max(0, ui.rows.findIndex((r) => r.family === session.start.family)));
  ui.search.focus();
  announce(`Terminal font picker. ${plural(ui.rows.length, 'font')}. Arrow keys preview a font on your terminals, Enter keeps it, Escape cancels.`);

  const mine = session.generation;
  const shownList = shared.installed.slice();
  listFonts().then((installed) => {
    if (!isOpen() || !session || session.generation !== mine) return;
    if (installed.length === shownList.length && installed.every((f, i) => f === shownList[i])) return;
    const cursor = session.cursor;
    buildRows();
    session.cursor = cursor;
    applySearch();
    const at = ui.rows.findIndex((r) => r.family === cursor);
    if (at >= 0 && !ui.rows[at].hidden) moveTo(at);
  }).catch(() => {});
  return true;
}

async function finish(keep) {
  if (!isOpen() || !session) return;
  for (const input of [ui.size, ui.line]) input.dispatchEvent(new window.Event('change'));
  const font = chosenFont();
  const { theme, before } = session;
  const themeOnly = ui.themeOnly.checked && !ui.themeOnly.disabled;
  ui.overlay.hidden = true;
  session = null;
  const ops = shared.ops;
  if (before && before.isConnected && typeof before.focus === 'function' && before !== document.body) before.focus();
  else if (ops) ops.focusTerm();
  if (!keep) {
    if (ops) ops.preview(null);
    announce('Font unchanged.');
    return;
  }
  try {
    if (themeOnly) {
      await ops.saveThemeFont({ family: font.family, size: font.size });
      await ops.save({ lineHeight: font.lineHeight, ligatures: font.ligatures });
    } else {
      await ops.save({ family: font.family, size: font.size, lineHeight: font.lineHeight, ligatures: font.ligatures });
      if (theme.user && theme.font) await ops.saveThemeFont(null);
    }
    ops.preview(null);
    announce(`Terminal font: ${font.family}, ${font.size} points${themeOnly ? `, for the theme ${theme.name}` : ''}.`);
  } catch (e) {
    ops.preview(null);
    announce(`Couldn't save the font: ${messageOf(e)}`, true);
  }
}

// For the self-test: the dialog's parts.
export const parts = () => ui;
