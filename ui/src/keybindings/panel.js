// The Key Bindings dialog: built on first opening and kept; category tabs, search and results,
// the count and problem lines, the ⋯ menu, rendering, and moving around by keyboard.
import { announce, doc, el, registry } from './env.js';
import { commandsIn, countLine, itemsOf, matches, problemLine } from './model.js';
import { renderGroup, renderRow, clickBindings } from './rows.js';
import { state, stored } from './state.js';
import { attachPanel } from './view.js';
import { cancelBar, stopBar } from './record.js';
import { copyJson, exportFile, importFile, resetEverything, showFile } from './actions.js';
import { platformText } from '../shared/platform.js';

const ICONS = { Sessions: '▤', Terminals: '▥', Text: '¶', 'Terminal input': '⌨', View: '◐', Panels: '▣', 'Window and app': '◫' };

// Built when the dialog is, so the keys in them are written the system's way.
const more1 = () => `Bind any command to keys, a two-key chord (${platformText('keys.chordExample')}), a mouse button (middle, back, forward…) or a modifier with the wheel. Click a shortcut, or press Enter on a row, to record a new one in its place; + adds another, × or Backspace removes one, ↺ puts a command back to its defaults. ↑ ↓ move between commands, ← → between a command’s shortcuts.`;
const more2 = (C) => `“global” gives Show Ombrel Terminal, New Window and New Session a hotkey that works while Ombrel is in the background. Keys that aren’t bound to a command, such as ${C.format('Ctrl+C')}, still go to the terminal. Your changes are saved in keybindings.json (Show file); edit it by hand and Ombrel reloads it.`;

function build() {
  if (state.ui) return state.ui;
  const overlay = el('div', { id: 'keys-overlay', class: 'overlay keys-overlay' });
  overlay.hidden = true;
  const dialog = el('div', { class: 'dialog keys-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'keys-title' });
  const head = el('header', { class: 'keys-head' });
  const close = el('button', { type: 'button', id: 'keys-close', class: 'keys-close', 'aria-label': 'Close key bindings' }, '×');
  head.append(el('h2', { id: 'keys-title' }, 'Key bindings'), close);

  const side = el('aside', { class: 'keys-side' });
  const search = el('input', { type: 'search', id: 'keys-search', placeholder: platformText('keys.searchPlaceholder'),
    title: platformText('keys.searchTitle'), 'aria-label': 'Search commands and key bindings',
    autocomplete: 'off', spellcheck: 'false' });
  const tabs = el('div', { class: 'keys-tabs', role: 'tablist', 'aria-label': 'Command categories', 'aria-orientation': 'vertical' });
  const foot = el('div', { class: 'keys-foot' });
  const count = el('span', { id: 'keys-count' });
  const file = el('button', { type: 'button', id: 'keys-show-file', class: 'keys-link', 'aria-label': platformText('keys.showFileLabel') }, 'Show file');
  foot.append(count, file);
  side.append(search, tabs, foot);

  const main = el('section', { class: 'keys-main' });
  const top = el('div', { class: 'keys-top' });
  top.append(el('p', { class: 'keys-lead' }, 'Click a shortcut to change it. Unbound keys go to the terminal.'));
  const more = el('details', { class: 'keys-more' });
  more.append(el('summary', {}, 'More'), el('p', {}, more1()), el('p', {}, more2(registry())));
  const menuButton = el('button', { type: 'button', id: 'keys-menu-button', class: 'keys-menu-button',
    title: 'Reset all, import, export, chords', 'aria-label': 'More actions', 'aria-haspopup': 'menu', 'aria-expanded': 'false' }, '⋯');
  const menu = el('div', { id: 'keys-menu', class: 'keys-menu', role: 'menu', 'aria-label': 'Key binding actions' });
  menu.hidden = true;
  const chordItem = el('button', { type: 'button', role: 'menuitemcheckbox', class: 'keys-menu-item', tabindex: '-1',
    title: `Record a chord such as ${platformText('keys.chordExample')}: the first key waits for the second`, 'aria-checked': 'false' });
  chordItem.append(el('span', { class: 'keys-check', 'aria-hidden': 'true' }, '✓'), el('span', {}, 'Record two-key chords'));
  const item = (text, fn) => {
    const b = el('button', { type: 'button', role: 'menuitem', class: 'keys-menu-item', tabindex: '-1' }, text);
    b.addEventListener('click', () => { closeMenu(true); fn(); });
    return b;
  };
  menu.append(chordItem, el('div', { role: 'separator', class: 'keys-sep' }),
    item('Reset all…', resetEverything), item('Import…', importFile), item('Export…', exportFile), item('Copy as JSON', copyJson));
  top.append(more, menuButton, menu);
  const problem = el('p', { id: 'keys-problem', class: 'keys-problem', role: 'status' });
  problem.hidden = true;
  const desc = el('p', { id: 'keys-rows-desc', class: 'sr-only' },
    'Enter records a new shortcut. Right arrow moves to its shortcuts; Backspace removes the focused one.');
  const panels = el('div', { class: 'keys-panels' });
  const results = el('div', { class: 'keys-results', id: 'keys-results' });
  results.hidden = true;
  main.append(top, problem, desc, panels, results);
  const body = el('div', { class: 'keys-body' });
  body.append(side, main);
  dialog.append(head, body);
  overlay.append(dialog);
  (doc.getElementById('frame') || doc.body).append(overlay);

  state.ui = { overlay, dialog, close, search, tabs, count, file, menuButton, menu, chordItem, problem, panels, results,
    tabButtons: new Map(), panelFor: new Map() };

  close.addEventListener('click', () => closePanel());
  file.addEventListener('click', () => showFile());
  search.addEventListener('input', () => render());
  menuButton.addEventListener('click', () => (menu.hidden ? openMenu() : closeMenu(true)));
  chordItem.addEventListener('click', () => { setChords(!state.chords); closeMenu(true); });
  overlay.addEventListener('mousedown', (e) => {
    if (e.target === overlay && !state.recordingId) closePanel();
    if (!menu.hidden && !menu.contains(e.target) && e.target !== menuButton) closeMenu(false);
  });
  dialog.addEventListener('keydown', onKey);
  // No key pressed in the dialog reaches the terminal behind it.
  dialog.addEventListener('keyup', (e) => e.stopPropagation());
  dialog.addEventListener('click', onClick);
  return state.ui;
}

export function setChords(on) {
  state.chords = !!on;
  if (state.ui) state.ui.chordItem.setAttribute('aria-checked', String(state.chords));
  return state.chords;
}

function openMenu() {
  const { menu, menuButton } = state.ui;
  menu.hidden = false;
  menuButton.setAttribute('aria-expanded', 'true');
  menuItems()[0].focus();
}

export function closeMenu(refocus) {
  if (!state.ui || state.ui.menu.hidden) return;
  state.ui.menu.hidden = true;
  state.ui.menuButton.setAttribute('aria-expanded', 'false');
  if (refocus) state.ui.menuButton.focus();
}

const menuItems = () => [...state.ui.menu.querySelectorAll('[role^="menuitem"]')];

function buildTabs(C) {
  const { tabs, panels, tabButtons, panelFor } = state.ui;
  const categories = C.categories();
  if (tabButtons.size === categories.length && categories.every((c) => tabButtons.has(c))) return;
  tabs.textContent = '';
  panels.textContent = '';
  tabButtons.clear();
  panelFor.clear();
  categories.forEach((category, i) => {
    const tab = el('button', { type: 'button', role: 'tab', id: `keys-tab-${i}`, class: 'keys-tab', 'aria-controls': `keys-panel-${i}`,
      'data-category': category });
    tab.append(el('span', { class: 'keys-icon', 'aria-hidden': 'true' }, ICONS[category] || '•'), el('span', {}, category));
    const dot = el('span', { class: 'keys-dot', title: 'Has changes' });
    tab.append(dot);
    tab.addEventListener('click', () => select(category));
    const panel = el('div', { role: 'tabpanel', id: `keys-panel-${i}`, class: 'keys-panel', 'aria-labelledby': `keys-tab-${i}` });
    tabs.append(tab);
    panels.append(panel);
    tabButtons.set(category, tab);
    panelFor.set(category, panel);
  });
}

// Rows every panel (and the results while searching); kept as they were while a row records.
export function render() {
  const C = registry();
  if (!state.ui || !C) return;
  if (state.recordingId) return;
  const ui = state.ui;
  const focusedRow = doc.activeElement && ui.dialog.contains(doc.activeElement) ? doc.activeElement : null;
  const scroll = ui.panels.parentElement.scrollTop;
  buildTabs(C);
  const categories = C.categories();
  if (!categories.includes(state.category)) state.category = categories[0] || null;
  for (const category of categories) {
    const panel = ui.panelFor.get(category);
    panel.textContent = '';
    for (const item of itemsOf(C, category)) panel.append(item.kind === 'group' ? renderGroup(item) : renderRow(item.id));
  }
  const search = ui.search.value.trim();
  ui.results.textContent = '';
  ui.results.hidden = !search;
  ui.panels.hidden = !!search;
  for (const category of categories) {
    const tab = ui.tabButtons.get(category);
    const current = category === state.category;
    tab.setAttribute('aria-selected', String(current));
    tab.tabIndex = current ? 0 : -1;
    ui.panelFor.get(category).hidden = !current;
    const found = search ? commandsIn(C, category).filter((c) => matches(C, c, search)) : [];
    tab.classList.toggle('dim', !!search && found.length === 0);
    tab.querySelector('.keys-dot').hidden = !commandsIn(C, category).some((c) => C.isModified(c.id));
    if (found.length) {
      const section = el('div', { class: 'keys-result-group' });
      section.append(el('h3', { class: 'keys-result-head' }, category));
      for (const c of found) section.append(renderRow(c.id));
      ui.results.append(section);
    }
  }
  if (search && !ui.results.childElementCount) {
    ui.results.append(el('p', { class: 'keys-none' }, `No command or binding matches “${search}”.`));
  }
  const problem = problemLine(C);
  ui.problem.textContent = problem;
  ui.problem.hidden = !problem;
  ui.count.textContent = countLine(C);
  const path = C.info().path;
  ui.file.title = platformText('keys.showFileTitle', { path: path || 'keybindings.json' });
  ui.panels.parentElement.scrollTop = scroll;
  setRoving(focusedRow);
}

// One row at a time is in the Tab order: the focused one, else the first.
function setRoving(focused) {
  const rows = visibleRows();
  let current = rows.find((r) => rowKey(r) === state.focusKey) || rows[0];
  for (const r of rows) r.tabIndex = r === current ? 0 : -1;
  if (focused && !focused.isConnected && current) current.focus();
}

const rowKey = (row) => (row.dataset.group ? `group:${row.dataset.group}` : row.dataset.id);

export function visibleRows() {
  if (!state.ui) return [];
  const scope = state.ui.search.value.trim() ? state.ui.results : state.ui.panelFor.get(state.category);
  return scope ? [...scope.querySelectorAll('.keys-row')] : [];
}

export function focusRow(key) {
  const row = visibleRows().find((r) => rowKey(r) === key);
  if (!row) return false;
  state.focusKey = key;
  for (const r of visibleRows()) r.tabIndex = r === row ? 0 : -1;
  row.focus();
  return true;
}

// The parts draw the panel and move its focus through view.js.
attachPanel({ render, focusRow });

export function select(category) {
  const C = registry();
  if (!state.open || !C || !C.categories().includes(category)) return false;
  state.category = category;
  stored.set(category);
  render();
  return true;
}

function toggleGroup(key) {
  const open = !state.openGroups.has(key);
  if (open) state.openGroups.add(key); else state.openGroups.delete(key);
  render();
  focusRow(`group:${key}`);
  announce(open ? 'Expanded' : 'Collapsed');
}

function onClick(e) {
  const group = e.target.closest && e.target.closest('.keys-group');
  if (group) { toggleGroup(group.dataset.group); return; }
  const row = e.target.closest && e.target.closest('.keys-row');
  if (row && !e.target.closest('.keys-binds') && !e.target.closest('.keys-bar')) state.focusKey = rowKey(row);
}

const controlsOf = (row) => [...row.querySelectorAll('.keys-chip, .keys-binds button')].filter((n) => !n.hidden && !n.closest('[hidden]') && !n.classList.contains('keys-x'));

function focusables() {
  return [...state.ui.dialog.querySelectorAll('button, input, summary, [tabindex]')].filter((n) => {
    if (n.disabled || n.tabIndex < 0 || n.closest('[hidden]')) return false;
    const folded = n.closest('details:not([open])');
    return !folded || n.tagName === 'SUMMARY';
  });
}

function onKey(e) {
  e.stopPropagation();
  const ui = state.ui;
  const t = e.target;
  if (e.key === 'Tab') {
    if (!ui.menu.hidden) { e.preventDefault(); closeMenu(true); return; }
    const list = focusables();
    if (!list.length) return;
    const at = list.indexOf(doc.activeElement);
    if (e.shiftKey && (at <= 0)) { e.preventDefault(); list[list.length - 1].focus(); }
    else if (!e.shiftKey && at === list.length - 1) { e.preventDefault(); list[0].focus(); }
    return;
  }
  if (e.key === 'Escape') {
    e.preventDefault();
    if (state.bar) { cancelBar(); return; }
    if (!ui.menu.hidden) closeMenu(true);
    else if (ui.search.value) { ui.search.value = ''; render(); ui.search.focus(); }
    else closePanel();
    return;
  }
  if (ui.menu.contains(t)) { menuKey(e); return; }
  if (t.getAttribute && t.getAttribute('role') === 'tab') { tabKey(e); return; }
  if (state.bar && state.bar.contains(t)) return;
  const row = t.closest && t.closest('.keys-row');
  if (!row) return;
  if (t === row) rowKey_(e, row);
  else chipKey(e, row, t);
}

function menuKey(e) {
  const items = menuItems();
  const at = items.indexOf(doc.activeElement);
  const go = (i) => { e.preventDefault(); items[(i + items.length) % items.length].focus(); };
  if (e.key === 'ArrowDown') go(at + 1);
  else if (e.key === 'ArrowUp') go(at - 1);
  else if (e.key === 'Home') go(0);
  else if (e.key === 'End') go(items.length - 1);
}

function tabKey(e) {
  const C = registry();
  const categories = C.categories();
  const at = categories.indexOf(e.target.dataset.category);
  let next = null;
  if (e.key === 'ArrowDown') next = (at + 1) % categories.length;
  else if (e.key === 'ArrowUp') next = (at - 1 + categories.length) % categories.length;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = categories.length - 1;
  else if (e.key === 'Enter' || e.key === ' ') next = at;
  if (next === null) return;
  e.preventDefault();
  select(categories[next]);
  state.ui.tabButtons.get(categories[next]).focus();
}

function rowKey_(e, row) {
  const rows = visibleRows();
  const at = rows.indexOf(row);
  const move = (i) => { e.preventDefault(); if (rows[i]) focusRow(rowKey(rows[i])); };
  const group = row.dataset.group;
  switch (e.key) {
    case 'ArrowDown': return move(Math.min(rows.length - 1, at + 1));
    case 'ArrowUp': return move(Math.max(0, at - 1));
    case 'Home': return move(0);
    case 'End': return move(rows.length - 1);
    case 'ArrowRight':
      e.preventDefault();
      if (group) { if (!state.openGroups.has(group)) toggleGroup(group); return; }
      if (controlsOf(row)[0]) controlsOf(row)[0].focus();
      return;
    case 'ArrowLeft': {
      e.preventDefault();
      if (group) { if (state.openGroups.has(group)) toggleGroup(group); return; }
      const owner = row.closest('.keys-group-wrap');
      if (owner) focusRow(`group:${owner.querySelector('.keys-group').dataset.group}`);
      return;
    }
    case 'Enter': case ' ':
      e.preventDefault();
      if (group) toggleGroup(group);
      else { state.focusKey = row.dataset.id; clickBindings(row.dataset.id, null); }
      return;
    default:
  }
}

function chipKey(e, row, t) {
  const controls = controlsOf(row);
  const at = controls.indexOf(t);
  if (e.key === 'ArrowRight') { e.preventDefault(); if (controls[at + 1]) controls[at + 1].focus(); return; }
  if (e.key === 'ArrowLeft') { e.preventDefault(); if (at > 0) controls[at - 1].focus(); else row.focus(); return; }
  if (e.key === 'ArrowUp' || e.key === 'ArrowDown') { row.focus(); rowKey_(e, row); return; }
  const chip = t.classList.contains('keys-chip') ? t : null;
  if ((e.key === 'Backspace' || e.key === 'Delete') && chip && !chip.classList.contains('locked')) {
    e.preventDefault();
    const x = chip.querySelector('.keys-x');
    if (x) x.click();
    return;
  }
  if ((e.key === 'Enter' || e.key === ' ') && chip) {
    e.preventDefault();
    clickBindings(row.dataset.id, chip);
  }
}

export async function openPanel(category) {
  const C = registry();
  if (C && C.ready) await C.ready;
  const ui = build();
  if (!state.open) {
    const options = window.OTOptions;
    if (options && typeof options.isOpen === 'function' && options.isOpen()) options.close();
    state.before = doc.activeElement;
    ui.overlay.hidden = false;
    state.open = true;
    ui.search.value = '';
  }
  const categories = C ? C.categories() : [];
  const want = [category, state.category, stored.get()].find((c) => c && categories.includes(c));
  state.category = want || categories[0] || null;
  render();
  ui.search.focus();
  ui.search.select();
}

export function closePanel() {
  if (!state.open) return;
  stopBar();
  const C = registry();
  if (C && C.recording && C.recording()) C.stopRecording();
  closeMenu(false);
  state.ui.overlay.hidden = true;
  state.open = false;
  state.message = null;
  const before = state.before;
  state.before = null;
  if (before && before.isConnected && typeof before.focus === 'function') before.focus();
}
