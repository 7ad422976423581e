// The window model: its sessions, each a split tree of panes, the order of their leaves and the
// session shown. This module owns that state; everything else changes it through the functions
// here. No DOM and no shell, so node's test runner imports it as it is.

// The window's sessions in their order and the one shown; counters for the ids; the renderer the
// first widget got. Other modules read these through the functions below and change them only
// through them.
const state = { tabs: [], active: null, tabSeq: 0, paneSeq: 0, renderer: null };

export const tabs = () => state.tabs;
export const activeTab = () => state.active;
export const hasTab = (tab) => state.tabs.includes(tab);
export const renderer = () => state.renderer;
export const nextPaneUid = () => ++state.paneSeq;

export function setActive(tab) {
  state.active = tab;
}

// A widget that drew with WebGL names the renderer; the DOM renderer only when none did.
export function noteRenderer(name) {
  if (name === 'webgl' || !state.renderer) state.renderer = name;
}

// The page may not be a secure context, where randomUUID is missing; the random source is not.
export function uuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A session's record; its panes arrive with fillTab. A restored session brings its own uid.
export function makeTab(folder, sandbox, name, uid) {
  return {
    id: ++state.tabSeq, uid: uid || uuid(), name: name || null, sandbox: sandbox || null,
    root: null, focus: null, zoomed: null, cwd: folder || null,
    recorded: false, vmFate: null, vmQuiet: false, vmDone: null,
  };
}

// The session joins the window and is the one shown.
export function addTab(tab) {
  state.tabs.push(tab);
  state.active = tab;
}

// The session leaves the window; the one after it (else the last) is shown if it was.
export function dropTab(tab) {
  const i = state.tabs.indexOf(tab);
  if (i < 0) return false;
  state.tabs.splice(i, 1);
  if (state.active === tab) state.active = state.tabs[i] || state.tabs[state.tabs.length - 1] || null;
  return true;
}

// ---- A session's split tree: leaves { type: 'pane', pane }, splits { type: 'split', dir, ratio, a, b } ----

export const leaves = (node, out = []) => {
  if (!node) return out;
  if (node.type === 'pane') out.push(node.pane);
  else { leaves(node.a, out); leaves(node.b, out); }
  return out;
};
export const panesOf = (tab) => leaves(tab && tab.root);
export const isVm = (tab) => !!(tab && tab.sandbox && tab.sandbox.kind === 'vm');
export const isWalled = (tab) => !!(tab && tab.sandbox);
export const liveFocus = (tab) => (tab && tab.focus && !tab.focus.dead ? tab.focus : null);
export const focusedPane = () => liveFocus(state.active);
export const allPanes = () => state.tabs.flatMap((tab) => panesOf(tab)).filter((p) => !p.dead);

// The leaf that holds the pane, and the split that holds it (null at the root).
export function findLeaf(node, pane, parent = null) {
  if (!node) return undefined;
  if (node.type === 'pane') return node.pane === pane ? { parent, node } : undefined;
  return findLeaf(node.a, pane, node) || findLeaf(node.b, pane, node);
}

// The split that holds a node, or null at the root.
function parentOf(node, target) {
  if (!node || node.type !== 'split') return null;
  if (node.a === target || node.b === target) return node;
  return parentOf(node.a, target) || parentOf(node.b, target);
}

function replaceNode(tab, parent, old, fresh) {
  if (!parent) tab.root = fresh;
  else if (parent.a === old) parent.a = fresh;
  else parent.b = fresh;
}

// The pane is the session's only one, and its focus.
export function fillTab(tab, pane) {
  tab.root = { type: 'pane', pane };
  tab.focus = pane;
}

export const emptyTab = (tab) => Object.assign(tab, { root: null, focus: null, zoomed: null });

// The leaf found by findLeaf becomes a split of itself (first) and the fresh pane (second).
export function splitLeaf(tab, found, dir, fresh) {
  replaceNode(tab, found.parent, found.node,
    { type: 'split', dir, ratio: 0.5, a: found.node, b: { type: 'pane', pane: fresh } });
}

// The leaf found by findLeaf leaves its split, whose other side takes the split's place; answers
// that other side.
export function removeLeaf(tab, found) {
  const { parent } = found;
  const sibling = parent.a === found.node ? parent.b : parent.a;
  replaceNode(tab, parentOf(tab.root, parent), parent, sibling);
  return sibling;
}

export function setSplitRatio(node, ratio) {
  if (!Number.isFinite(ratio)) return false;
  node.ratio = Math.min(0.9, Math.max(0.1, ratio));
  return true;
}

export const focusOn = (tab, pane) => { tab.focus = pane; };
export const zoomOn = (tab, pane) => { tab.zoomed = pane; };
export const keepFolder = (tab, cwd) => { tab.cwd = cwd || tab.cwd; };
export const quietVm = (tab) => { tab.vmQuiet = true; };
// New terminals of the session run under the new spec; running ones keep theirs.
export const setSandbox = (tab, spec) => { tab.sandbox = spec || null; };
// The title a closing session had while it still had its terminals, for what is said after.
export const noteClosedTitle = (tab, title) => { tab.closedTitle = title; };

// Recent keeps a session once, and never an empty one: true the one time it should.
export function firstRecord(tab) {
  if (!tab.root || tab.recorded) return false;
  tab.recorded = true;
  return true;
}

// The session moves to position target of the order as it was (one less once it has left a place
// before target). Its own place and the one after it leave the order as it is.
export function moveTab(tab, target) {
  const from = state.tabs.indexOf(tab);
  if (from < 0 || !Number.isInteger(target) || target < 0 || target > state.tabs.length) return false;
  if (target === from || target === from + 1) return false;
  state.tabs.splice(from, 1);
  state.tabs.splice(target > from ? target - 1 : target, 0, tab);
  return true;
}

// A name given by the person; null brings back the automatic one.
export const nameTab = (tab, name) => { tab.name = name || null; };
export const namePane = (pane, name) => { pane.name = name || null; };

// The two panes trade leaves; splits and their ratios stay as they are.
export function swapPanes(tab, a, b) {
  const la = findLeaf(tab.root, a);
  const lb = findLeaf(tab.root, b);
  if (!la || !lb || a === b) return false;
  la.node.pane = b;
  lb.node.pane = a;
  return true;
}

// The pane's leaf leaves its place and comes back beside target (a pane, or null for the whole
// tree), first or second in a new even split of direction dir.
export function movePaneBeside(tab, pane, target, dir, first) {
  const found = findLeaf(tab.root, pane);
  if (!found || !found.parent || pane === target || (target && !findLeaf(tab.root, target))) return false;
  removeLeaf(tab, found);
  const place = target ? findLeaf(tab.root, target) : { parent: null, node: tab.root };
  const moved = found.node;
  replaceNode(tab, place.parent, place.node, {
    type: 'split', dir, ratio: 0.5, a: first ? moved : place.node, b: first ? place.node : moved,
  });
  return true;
}

// Whether the two panes are the two sides of one split.
export function siblings(tab, a, b) {
  const found = findLeaf(tab.root, a);
  if (!found || !found.parent) return false;
  const other = found.parent.a === found.node ? found.parent.b : found.parent.a;
  return other.type === 'pane' && other.pane === b;
}
