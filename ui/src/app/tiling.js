// Where a new terminal goes: splitting a pane right or down when it has room for two, and
// choosing the pane and the direction for "new terminal".

import { toast } from './frame.js';
import { render } from './layout.js';
import { ptyInfo, renderMeta } from './meta.js';
import { activeTab, fillTab, findLeaf, focusOn, hasTab, panesOf, setActive, splitLeaf, zoomOn } from './model.js';
import { cells, divertKeys, makePane, start, typeInto } from './pane.js';
import { withKey } from './registry.js';

// Room for two panes of at least 20 columns side by side, or of 5 rows one above the other.
export function fits(pane, dir) {
  const { cols, rows } = cells(pane);
  return dir === 'row' ? Math.floor((cols - 2) / 2) >= 20 : Math.floor((rows - 2) / 2) >= 5;
}

// The pane splits in two, the new half starting in the pane's folder, and takes the focus.
export async function split(pane, dir) {
  if (!pane || pane.dead) return false;
  if (!fits(pane, dir)) {
    toast(dir === 'row'
      ? `Too narrow to split side by side. Try ${withKey('splitting down', 'split:col')} or + terminal.`
      : `Too short to split down. Try ${withKey('splitting right', 'split:row')} or + terminal.`);
    return false;
  }
  const tab = pane.tab;
  zoomOn(tab, null);
  // Keys typed once the split is asked for belong to the new pane, even while the old one's
  // folder is still being asked for.
  const typed = divertKeys(pane);
  let cwd = null;
  let keys;
  try {
    if (pane.ptyId !== null) {
      const info = await ptyInfo(pane.ptyId);
      if (info && info.cwd) cwd = info.cwd;
    }
  } finally {
    keys = typed();
  }
  if (pane.dead) return false;
  const found = findLeaf(tab.root, pane);
  if (!found) {
    typeInto(pane, keys);
    return false;
  }
  const fresh = makePane(tab, cwd || pane.info.cwd);
  typeInto(fresh, keys);
  splitLeaf(tab, found, dir, fresh);
  focusOn(tab, fresh);
  if (activeTab() === tab) render(); else renderMeta();
  start(fresh);
  return true;
}

// A terminal in the session: the largest pane that has room splits along its longer side.
export async function addTerminal(target) {
  const tab = target || activeTab();
  if (!tab || !hasTab(tab)) return false;
  if (!tab.root) {
    const pane = makePane(tab, tab.cwd);
    fillTab(tab, pane);
    setActive(tab);
    render();
    start(pane);
    return true;
  }
  if (tab.zoomed) {
    zoomOn(tab, null);
    if (activeTab() === tab) render();
  }
  const order = panesOf(tab).map((pane, i) => {
    const c = cells(pane);
    return { pane, i, size: c.cols * c.rows };
  }).sort((x, y) => y.size - x.size || x.i - y.i);
  for (const { pane } of order) {
    const r = pane.host.getBoundingClientRect();
    const dirs = r.width >= 1.4 * r.height ? ['row', 'col'] : ['col', 'row'];
    for (const dir of dirs) {
      if (fits(pane, dir)) return split(pane, dir);
    }
  }
  toast(`No room for another terminal here. Make the window bigger, ${withKey('hide the sidebar', 'toggleSidebar')}, ` +
    `${withKey('use smaller text', 'font:-1')} or ${withKey('start a new session', 'newTab')}.`);
  return false;
}
