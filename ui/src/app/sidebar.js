// The sidebar: one row per session in the window's order, the shown session's terminals under
// it, reordering by dragging a row, and showing or hiding the whole sidebar.

import { byId, storage } from './env.js';
import { setFocus } from './focus.js';
import { hooks } from './hooks.js';
import { renderMeta } from './meta.js';
import { activeTab, isVm, isWalled, moveTab, panesOf, tabs } from './model.js';
import { label, tabTitle } from './names.js';
import { registry, shortcutOf, withKey } from './registry.js';
import { requestClosePane, requestCloseTab } from './busy.js';
import { renamePane, renameSession } from './rename.js';
import { selectTab } from './sessions.js';
import { addTerminal } from './tiling.js';

// renaming: a rename field is open; dragging: a row is being dragged; justDragged: a drag ended
// this tick, so the click that ends it selects nothing.
export const sidebarState = { sig: '', renaming: false, dragging: false, justDragged: false };

const kDragStart = 5;

// What the list showed last; an empty one rebuilds it on the next refresh.
export function sidebarSig() {
  const active = activeTab();
  return JSON.stringify(tabs().map((tab) => {
    const panes = panesOf(tab);
    const row = [tab === active, tabTitle(tab), isWalled(tab), isWalled(tab) ? hooks.sandboxSummary(tab) : '', panes.length];
    if (tab === active) row.push(panes.map((p) => [tab.focus === p, label(p)]));
    return row;
  }));
}
export const forceSidebar = () => { sidebarState.sig = ''; };

export function rowTip(tab, index) {
  const n = panesOf(tab).length;
  const keys = index < 9 ? shortcutOf(`gotoTab:${index}`) : '';
  return `${tabTitle(tab)}: ${n} shell${n === 1 ? '' : 's'}${keys ? ` (${keys})` : ''}. Drag to reorder.`;
}

function button(cls, text, tip, name, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  if (tip) b.title = tip;
  if (name) b.setAttribute('aria-label', name);
  b.addEventListener('click', (e) => { e.stopPropagation(); action(e); });
  return b;
}

function badge(tab) {
  if (typeof hooks.sandboxBadge === 'function') return hooks.sandboxBadge(tab);
  const b = document.createElement('span');
  b.className = 'tab-badge';
  b.textContent = isVm(tab) ? 'VM' : 'SANDBOX';
  b.title = hooks.sandboxSummary(tab);
  return b;
}

function paneRow(pane) {
  const li = document.createElement('li');
  li.className = 'tab-pane';
  li.dataset.pane = String(pane.uid);
  if (pane.tab.focus === pane) li.classList.add('focused');
  const dot = document.createElement('span');
  dot.className = 'tab-pane-dot';
  dot.setAttribute('aria-hidden', 'true');
  const name = button('tab-pane-name', label(pane), 'Click to rename this shell', null, () => {
    if (sidebarState.justDragged) return;
    setFocus(pane, false);
    renamePane(pane, 'sidebar');
  });
  const close = button('tab-pane-close', '×', 'Close shell', `Close shell ${label(pane)}`, () => requestClosePane(pane));
  li.append(dot, name, close);
  li.addEventListener('click', (e) => { e.stopPropagation(); if (!sidebarState.justDragged) setFocus(pane, true); });
  return li;
}

function tabRow(tab, index) {
  const active = tab === activeTab();
  const panes = panesOf(tab);
  const title = tabTitle(tab);
  const li = document.createElement('li');
  li.className = 'tab';
  li.dataset.tab = String(tab.id);
  li.classList.toggle('active', active);
  li.classList.toggle('sandboxed', isWalled(tab));
  if (active) li.setAttribute('aria-current', 'true');
  li.title = rowTip(tab, index);
  const head = document.createElement('div');
  head.className = 'tab-head';
  head.append(button('tab-title', title, 'Click to rename this session', null, () => {
    if (sidebarState.justDragged) return;
    renameSession(tab);
  }));
  if (isWalled(tab)) head.append(badge(tab));
  const count = document.createElement('span');
  count.className = 'tab-count';
  count.textContent = `(${panes.length})`;
  head.append(count);
  if (active) {
    head.append(button('tab-add', '+', withKey('Add a shell to this session', 'newTerminal'), 'Add a shell',
      () => addTerminal(tab)));
  }
  head.append(button('tab-close', '×', 'Close this session', `Close session ${title}`, () => requestCloseTab(tab)));
  li.append(head);
  if (active && panes.length) {
    const list = document.createElement('ul');
    list.className = 'tab-panes';
    list.append(...panes.map(paneRow));
    li.append(list);
  }
  li.addEventListener('click', () => { if (!sidebarState.justDragged) selectTab(tab); });
  li.addEventListener('pointerdown', (e) => startReorder(tab, li, e));
  return li;
}

// The list is rebuilt only when what it shows changed, so the periodic refresh never replaces
// the element under the pointer, and never under an open rename or a drag.
export function renderTabs() {
  const list = byId('tablist');
  if (!list || sidebarState.renaming || sidebarState.dragging) return false;
  const sig = sidebarSig();
  if (sig === sidebarState.sig) return false;
  sidebarState.sig = sig;
  list.replaceChildren(...tabs().map(tabRow));
  return true;
}

export const titleButtonOf = (tab) => {
  const list = byId('tablist');
  return list ? list.querySelector(`li.tab[data-tab="${tab.id}"] .tab-title`) : null;
};
export const paneButtonOf = (pane) => {
  const list = byId('tablist');
  return list ? list.querySelector(`li.tab-pane[data-pane="${pane.uid}"] .tab-pane-name`) : null;
};

// Where a row dropped at clientY lands: before the first row whose middle lies below it, else at
// the end.
export function dropIndex(rows, clientY) {
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i].getBoundingClientRect();
    if (r.top + r.height / 2 > clientY) return i;
  }
  return rows.length;
}

// Pointer events rather than the system's drag and drop, which the window's own file drops
// would swallow.
let pendingPress = null;
function startReorder(tab, row, e) {
  if (e.button !== 0 || sidebarState.renaming || sidebarState.dragging) return;
  if (e.target && e.target.closest && e.target.closest('.tab-close, .tab-pane-close, input, textarea')) return;
  // A press whose release happened outside the window never became a drag; it ends here.
  if (pendingPress) pendingPress();
  const list = row.parentElement;
  const startY = e.clientY;
  let target = -1;
  const rows = () => [...list.children].filter((el) => el.classList.contains('tab'));
  const unmark = () => {
    for (const el of list.querySelectorAll('.drop-before, .drop-after')) el.classList.remove('drop-before', 'drop-after');
  };
  const move = (ev) => {
    if (!sidebarState.dragging) {
      if (Math.abs(ev.clientY - startY) < kDragStart) return;
      sidebarState.dragging = true;
      row.classList.add('dragging');
      list.classList.add('reordering');
      try { row.setPointerCapture(e.pointerId); } catch (err) { /* a synthetic pointer */ }
    }
    const all = rows();
    target = dropIndex(all, ev.clientY);
    unmark();
    if (target < all.length) all[target].classList.add('drop-before');
    else if (all.length) all[all.length - 1].classList.add('drop-after');
  };
  const end = () => {
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', end, true);
    window.removeEventListener('pointercancel', end, true);
    if (pendingPress === end) pendingPress = null;
    if (!sidebarState.dragging) return;
    sidebarState.dragging = false;
    sidebarState.justDragged = true;
    setTimeout(() => { sidebarState.justDragged = false; }, 0);
    unmark();
    row.classList.remove('dragging');
    list.classList.remove('reordering');
    if (target >= 0) moveTab(tab, target);
    forceSidebar();
    renderTabs();
    renderMeta();
  };
  pendingPress = end;
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', end, true);
  window.addEventListener('pointercancel', end, true);
}

export function toggleSidebar() {
  const sidebar = byId('sidebar');
  if (!sidebar) return;
  const hidden = sidebar.classList.toggle('collapsed');
  storage.set('ot.sidebar', hidden ? '0' : '1');
}

export const sidebarCommands = () => ({ toggleSidebar: () => toggleSidebar() });

// Renames come from pane heads through the model's seam; new bindings change the rows' tooltips.
export function wireSidebar() {
  hooks.rename = (pane) => renamePane(pane);
  const reg = registry();
  if (reg && typeof reg.onChange === 'function') reg.onChange(() => { forceSidebar(); renderTabs(); });
}
