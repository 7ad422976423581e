// The window's sessions as the person works with them: showing one, opening a new one, closing a
// pane or a whole session, and moving between sessions. The model changes through model.js.

import { hooks } from './hooks.js';
import { render } from './layout.js';
import { refreshSidebar } from './meta.js';
import {
  activeTab, addTab, dropTab, emptyTab, fillTab, findLeaf, firstRecord, focusOn, hasTab, isVm, isWalled,
  keepFolder, leaves, liveFocus, makeTab, noteClosedTitle, panesOf, removeLeaf, setActive, tabs, zoomOn,
} from './model.js';
import { tabTitle } from './names.js';
import { destroy, makePane, start } from './pane.js';

// The session is shown, if it is still the window's.
export function selectTab(tab) {
  if (!tab || !hasTab(tab)) return;
  setActive(tab);
  render();
}

// A session with one terminal, shown at once.
export function newTab(folder, sandbox, name) {
  const tab = makeTab(folder, sandbox, name);
  const pane = makePane(tab, folder || null);
  fillTab(tab, pane);
  addTab(tab);
  render();
  start(pane);
  return tab;
}

// Where a new normal session starts: the shown session's focused folder, but never a walled
// session's, where sandboxed code may have left files a normal shell would act on; there it
// starts in the home folder.
export function outsideCwd() {
  const tab = activeTab();
  if (!tab || isWalled(tab)) return null;
  const pane = liveFocus(tab);
  return (pane ? pane.info.cwd : tab.cwd) || null;
}

export function newTabFromActive() {
  return newTab(outsideCwd(), null, null);
}

// The pane ends; its sibling takes its place and, if it had it, the focus. A session keeps its
// last pane's place empty, except a VM's, which ends with it.
export function closePane(pane, exited) {
  if (!pane || pane.dead) return;
  const tab = pane.tab;
  const found = findLeaf(tab.root, pane);
  if (!found) { destroy(pane); return; }
  hooks.forgetContents(pane, true);
  const all = panesOf(tab);
  if (!exited && isVm(tab) && all.length > 1) hooks.vmEndTerminal(pane);
  if (all.length === 1) {
    if (isVm(tab)) {
      recordOnce(tab);
      destroy(pane);
      emptyTab(tab);
      removeTab(tab);
      return;
    }
    if (pane.lastPty !== null || pane.claudePrev.length) hooks.terminalClosed(tab, pane);
    keepFolder(tab, pane.info.cwd);
    destroy(pane);
    emptyTab(tab);
  } else {
    const sibling = removeLeaf(tab, found);
    if (tab.zoomed === pane || panesOf(tab).length < 2) zoomOn(tab, null);
    if (pane.lastPty !== null || pane.claudePrev.length) hooks.terminalClosed(tab, pane);
    destroy(pane);
    if (tab.focus === pane) focusOn(tab, leaves(sibling)[0] || null);
  }
  if (activeTab() === tab) render(); else refreshSidebar();
}

// Recent keeps a session once, and never an empty one; its panes' text is kept first, while
// their widgets still exist, so reopening it brings the text back.
export function recordOnce(tab) {
  if (!firstRecord(tab)) return;
  noteClosedTitle(tab, tabTitle(tab));
  const saved = hooks.saveClosing(tab);
  hooks.recordRecent(tab, saved);
}

// The session and its panes end at once; nothing is asked (busy.js asks first).
export function closeTab(tab) {
  if (!tab || !hasTab(tab)) return;
  recordOnce(tab);
  for (const pane of panesOf(tab)) destroy(pane);
  emptyTab(tab);
  removeTab(tab);
}

export function removeTab(tab) {
  if (!dropTab(tab)) return;
  if (isVm(tab)) hooks.vmSessionClosed(tab);
  render();
}

export function cycleTab(step) {
  const all = tabs();
  const n = all.length;
  if (n < 2) return;
  const i = Math.max(0, all.indexOf(activeTab()));
  selectTab(all[(i + step + n) % n]);
}

export function gotoTab(index) {
  const all = tabs();
  const tab = all[index] || all[all.length - 1];
  if (tab) selectTab(tab);
}
