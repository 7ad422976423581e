// The window snapshot: every session of the window with its split tree, focus and zoom, in the
// form the core keeps in session.json and Recent, and its sending after 250 ms of quiet whenever
// its text changed. Nothing is sent before the window has booted.

import { invoke } from '../env.js';
import { hooks } from '../hooks.js';
import { activeTab, isVm, leaves, tabs } from '../model.js';

const kQuiet = 250;

const state = { booted: false, lastSaved: null, saveTimer: 0, keepCopy: false };

const round4 = (n) => Math.round(n * 10000) / 10000;

export function paneSnap(pane) {
  const node = { cwd: pane.info.cwd || null, name: pane.name || null, cid: pane.cid };
  if (pane.theme) node.theme = pane.theme;
  if (pane.lastPty !== null && pane.lastPty !== undefined) node.pty = pane.lastPty;
  if (pane.claudePrev.length) node.claude = pane.claudePrev;
  if (isVm(pane.tab) && pane.vmKey) node.vmKey = pane.vmKey;
  return node;
}

function nodeSnap(node) {
  if (node.type === 'pane') return paneSnap(node.pane);
  return { dir: node.dir, ratio: round4(node.ratio), a: nodeSnap(node.a), b: nodeSnap(node.b) };
}

export function tabSnap(tab) {
  const snap = {
    uid: tab.uid, name: tab.name || null, sandbox: tab.sandbox || null, tree: tab.root ? nodeSnap(tab.root) : null,
  };
  if (!tab.root) snap.cwd = tab.cwd || null;
  const panes = leaves(tab.root);
  snap.focus = Math.max(0, panes.indexOf(tab.focus));
  snap.zoomed = tab.zoomed ? panes.indexOf(tab.zoomed) : -1;
  return snap;
}

export function snapshot() {
  return { v: 1, active: Math.max(0, tabs().indexOf(activeTab())), tabs: tabs().map(tabSnap) };
}

function sendIfChanged() {
  state.saveTimer = 0;
  if (!state.booted) return;
  const snap = snapshot();
  const text = JSON.stringify(snap);
  if (text === state.lastSaved) return;
  state.lastSaved = text;
  const args = { state: snap };
  // The saved windows held a session this page couldn't rebuild: the core keeps the old file
  // aside before this first save replaces the window's entry.
  if (state.keepCopy) {
    args.keepCopy = true;
    state.keepCopy = false;
  }
  invoke('session_save', args).then(() => hooks.sessionSaved(), () => {});
}

// Every render, title refresh and theme choice calls this; the quiet period restarts.
export function scheduleSave() {
  if (state.saveTimer) clearTimeout(state.saveTimer);
  state.saveTimer = setTimeout(sendIfChanged, kQuiet);
}

// The restore skipped a broken session or failed: the first save says so.
export function askKeepCopy() {
  state.keepCopy = true;
}

export function startSaving() {
  state.booted = true;
}
