// The sidebar: one row per session in the window's order, the shown session's terminals under
// it, and showing or hiding the whole sidebar. What a row's buttons and presses do (showing,
// renaming, closing, adding, dragging it; reorder.js) is reached through the hooks.

import { byId, storage } from './env.js';
import { hooks } from './hooks.js';
import { activeTab, isVm, isWalled, panesOf, tabs } from './model.js';
import { label, tabTitle } from './names.js';
import { registry, shortcutOf, withKey } from './registry.js';

// renaming: a rename field is open; dragging: a row is being dragged; justDragged: a drag ended
// this tick, so the click that ends it selects nothing.
export const sidebarState = { sig: '', renaming: false, dragging: false, justDragged: false };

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
    hooks.focusPane(pane, false);
    hooks.rename(pane, 'sidebar');
  });
  const close = button('tab-pane-close', '×', 'Close shell', `Close shell ${label(pane)}`,
    () => hooks.askClosePane(pane));
  li.append(dot, name, close);
  li.addEventListener('click', (e) => {
    e.stopPropagation();
    if (!sidebarState.justDragged) hooks.focusPane(pane, true);
  });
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
    hooks.renameSession(tab);
  }));
  if (isWalled(tab)) head.append(badge(tab));
  const count = document.createElement('span');
  count.className = 'tab-count';
  count.textContent = `(${panes.length})`;
  head.append(count);
  if (active) {
    head.append(button('tab-add', '+', withKey('Add a shell to this session', 'newTerminal'), 'Add a shell',
      () => hooks.addTerminal(tab)));
  }
  head.append(button('tab-close', '×', 'Close this session', `Close session ${title}`, () => hooks.askCloseTab(tab)));
  li.append(head);
  if (active && panes.length) {
    const list = document.createElement('ul');
    list.className = 'tab-panes';
    list.append(...panes.map(paneRow));
    li.append(list);
  }
  li.addEventListener('click', () => { if (!sidebarState.justDragged) hooks.selectTab(tab); });
  li.addEventListener('pointerdown', (e) => hooks.reorderStart(tab, li, e));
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

export function toggleSidebar() {
  const sidebar = byId('sidebar');
  if (!sidebar) return;
  const hidden = sidebar.classList.toggle('collapsed');
  storage.set('ot.sidebar', hidden ? '0' : '1');
}

export const sidebarCommands = () => ({ toggleSidebar: () => toggleSidebar() });

// New bindings change the rows' tooltips.
export function wireSidebar() {
  const reg = registry();
  if (reg && typeof reg.onChange === 'function') reg.onChange(() => { forceSidebar(); renderTabs(); });
}
