// Rebuilding sessions from a window snapshot, at boot and when Recent reopens one: every value
// is checked and bounded, a broken session is skipped alone, and panes take their saved
// contents ids so their text comes back when they start.

import { invoke } from '../env.js';
import { readConversations, isUuid } from '../conversations.js';
import { render } from '../layout.js';
import { addTab, allPanes, emptyTab, fillTab, focusOn, isVm, leaves, makeTab, panesOf, setActive, zoomOn } from '../model.js';
import { destroy, makePane, start } from '../pane.js';
import { validSandbox } from '../sandbox-spec.js';
import { askKeepCopy } from './snapshot.js';
import { restoredTheme } from '../themes.js';

export const kMaxSessions = 50;
export const kMaxDepth = 32;
const CID = /^[A-Za-z0-9-]{8,64}$/;
const VM_KEY = /^[A-Za-z0-9_-]{1,40}$/;

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const clampRatio = (r) =>
  Math.min(0.9, Math.max(0.1, typeof r === 'number' && Number.isFinite(r) && r !== 0 ? r : 0.5));

// One saved pane. `ctx.cids` holds the contents ids already in use in this window: a pane whose
// saved id is among them takes a new one and copies the text over.
function paneFrom(node, tab, ctx) {
  const saved = {
    name: typeof node.name === 'string' && node.name ? node.name.slice(0, 80) : null,
    theme: restoredTheme(node.theme),
    claudePrev: readConversations(node.claude),
    resume: isUuid(node.resume) ? node.resume : null,
    vmKey: isVm(tab) && typeof node.vmKey === 'string' && VM_KEY.test(node.vmKey) ? node.vmKey : null,
    restoreFrom: null,
  };
  if (typeof node.cid === 'string' && CID.test(node.cid)) {
    saved.restoreFrom = node.cid;
    if (!ctx.cids.has(node.cid)) saved.cid = node.cid;
  }
  const pane = makePane(tab, typeof node.cwd === 'string' ? node.cwd : null, saved);
  ctx.cids.add(pane.cid);
  ctx.made.push(pane);
  return { type: 'pane', pane };
}

// The split tree from depth 0: too deep is dropped, a split missing one child becomes the
// other, one missing both is dropped; anything but an object is nothing.
export function buildTree(node, tab, depth, ctx) {
  if (!isObject(node) || depth > kMaxDepth) return null;
  if (node.dir === 'row' || node.dir === 'col') {
    const a = buildTree(node.a, tab, depth + 1, ctx);
    const b = buildTree(node.b, tab, depth + 1, ctx);
    if (!a || !b) return a || b;
    return { type: 'split', dir: node.dir, ratio: clampRatio(node.ratio), a, b };
  }
  return paneFrom(node, tab, ctx);
}

// A session from its snapshot, not yet in the window; null when nothing usable is left.
export function tabFromState(snap, ctx = { cids: new Set(allPanes().map((p) => p.cid)), made: [] }) {
  if (!isObject(snap)) return null;
  const uid = typeof snap.uid === 'string' && snap.uid ? snap.uid.slice(0, 64) : null;
  const name = typeof snap.name === 'string' ? snap.name.slice(0, 120) : null;
  const tab = makeTab(null, validSandbox(snap.sandbox), name, uid);
  if (snap.tree === null || snap.tree === undefined) {
    if (isVm(tab)) return null;
    emptyTab(tab);
    tab.cwd = typeof snap.cwd === 'string' ? snap.cwd : null;
    return tab;
  }
  const first = ctx.made.length;
  let root;
  try {
    root = buildTree(snap.tree, tab, 0, ctx);
  } catch (e) {
    for (const pane of ctx.made.splice(first)) destroy(pane);
    throw e;
  }
  if (!root) return null;
  tab.root = root;
  const panes = leaves(root);
  const at = (i) => (Number.isInteger(i) && i >= 0 ? panes[i] : undefined);
  focusOn(tab, at(snap.focus) || panes[0]);
  zoomOn(tab, panes.length >= 2 ? at(snap.zoomed) || null : null);
  return tab;
}

// The index of the active session among those rebuilt.
function activeIndex(value, count) {
  const i = typeof value === 'number' && Number.isFinite(value) ? Math.floor(value) : 0;
  return Math.min(count - 1, Math.max(0, i));
}

// Rebuilds the window from a snapshot; answers whether any session came back. A session that
// can't be rebuilt is skipped and noted, and the window's first save then asks the core to
// keep the old file aside.
export async function restoreState(state, running = []) {
  const ctx = { cids: new Set(allPanes().map((p) => p.cid)), made: [] };
  const made = [];
  const saved = isObject(state) && Array.isArray(state.tabs) ? state.tabs : [];
  const snaps = saved.slice(0, kMaxSessions);
  // The sessions past the bound don't come back, and the first save would drop them for good:
  // the old file is kept aside first, as for a session that can't be rebuilt.
  if (saved.length > kMaxSessions) askKeepCopy();
  for (const snap of snaps) {
    let tab = null;
    try {
      tab = tabFromState(snap, ctx);
    } catch (e) {
      tab = null;
    }
    if (tab) {
      made.push(tab);
    } else {
      console.error('Ombrel: a saved session could not be restored');
      askKeepCopy();
    }
  }
  const shownAt = made.length ? activeIndex(state.active, made.length) : 0;  // before any adopted
  adoptRunning(made, running);
  if (!made.length) return false;
  for (const tab of made) addTab(tab);
  setActive(made[shownAt]);
  render();
  const shown = made[shownAt];
  await Promise.all(panesOf(shown).map((pane) => start(pane)));
  return true;
}

// After the page reloaded under running terminals, each goes back into the pane that showed it;
// one its pane isn't saved for (opened since the last save) gets a session of its own. A terminal
// a pane of this page already shows (an agent's session made while the window started) stays
// where it is: taken again, its output would move to a second pane.
function adoptRunning(made, running) {
  const shown = allPanes();
  const byPane = new Map();
  for (const t of running) {
    if (!isObject(t) || !Number.isInteger(t.id)) continue;
    if (shown.some((pane) => pane.ptyId === t.id || pane.cid === t.pane)) continue;
    byPane.set(typeof t.pane === 'string' && t.pane ? t.pane : `#${t.id}`, t.id);
  }
  for (const pane of made.flatMap(panesOf)) {
    if (!byPane.has(pane.cid)) continue;
    pane.attachTo = byPane.get(pane.cid);
    byPane.delete(pane.cid);
  }
  for (const id of byPane.values()) {
    const tab = makeTab(null, null, null);
    const pane = makePane(tab, null);
    pane.attachTo = id;
    fillTab(tab, pane);
    made.push(tab);
  }
}

// The window's terminals that ran on while its page reloaded; none on a window's first load.
async function runningTerminals() {
  try {
    const list = await invoke('pty_attachable');
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

// What boot's restore rebuilds from: the window's saved snapshot from the core, if any, and its
// terminals that ran on.
export function restoreAnswers() {
  return Promise.all([invoke('session_restore').catch(() => null), runningTerminals()]);
}

// Boot's restore, from the answers asked for earlier when there are any.
export async function restore(answers) {
  const [state, running] = await (answers || restoreAnswers());
  try {
    return await restoreState(state, running);
  } catch (e) {
    askKeepCopy();
    throw e;
  }
}

// One session from a snapshot joins the window, shown, with its panes started (their saved text
// first); null when the snapshot holds nothing usable.
export async function openFromState(snap) {
  const tab = tabFromState(snap);
  if (!tab) return null;
  addTab(tab);
  render();
  await Promise.all(panesOf(tab).map((pane) => start(pane)));
  return tab;
}
