// Files dropped onto a terminal: the window's drag events mark the pane under the pointer, and a
// drop types the files' paths there, quoted for the shell, as a paste.

import { shell } from './env.js';
import { setFocus } from './focus.js';
import { toast } from './frame.js';
import { activeTab, isVm, panesOf } from './model.js';
import { pasteInto } from './clipboard.js';

const state = { dropPane: null, dragPaths: [] };

// Characters a shell reads as themselves; everything else below U+0080 gets a backslash.
const kPlain = /[A-Za-z0-9_\-.,:/+=%~^@]/;
const kControl = /[\u0000-\u001f\u007f-\u009f]/;

export function shellQuote(path) {
  const s = String(path);
  if (kControl.test(s)) {
    let out = "$'";
    for (const ch of s) {
      const c = ch.codePointAt(0);
      if (ch === '\\' || ch === "'") out += `\\${ch}`;
      else if (c < 0x20 || c === 0x7f) out += `\\x${c.toString(16).padStart(2, '0')}`;
      else if (c >= 0x80 && c <= 0x9f) out += `\\u${c.toString(16).padStart(4, '0')}`;
      else out += ch;
    }
    return `${out}'`;
  }
  let out = '';
  for (const ch of s) out += ch.codePointAt(0) < 0x80 && !kPlain.test(ch) ? `\\${ch}` : ch;
  return out;
}

// A path is inside a share when it is the share or lies below one of its whole components.
export function inShare(path, share) {
  const base = String(share).replace(/\/+$/, '');
  if (!base) return true;
  return path === base || path.startsWith(`${base}/`);
}

// The paths a drop into the tab may type: absolute ones, and in a VM only those it can see.
export function usablePaths(tab, paths) {
  const absolute = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p.startsWith('/'));
  if (!isVm(tab)) return absolute;
  const shares = Array.isArray(tab.sandbox.shares) ? tab.sandbox.shares : [];
  const folders = shares.map((s) => (typeof s === 'string' ? s : s && s.path)).filter((s) => typeof s === 'string' && s);
  const seen = absolute.filter((p) => folders.some((f) => inShare(p, f)));
  if (seen.length < absolute.length) {
    toast(seen.length ? "Some of those files aren't in a folder shared with this VM, so they were left out."
      : "That isn't in a folder shared with this VM, so the VM can't see it.");
  }
  return seen;
}

// The shown session's pane whose element lies under the point, in page units.
export function paneAt(x, y) {
  const tab = activeTab();
  if (!tab || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  for (const pane of panesOf(tab)) {
    if (pane.dead || !pane.el.isConnected) continue;
    const r = pane.el.getBoundingClientRect();
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return pane;
  }
  return null;
}

function mark(pane) {
  if (state.dropPane === pane) return;
  if (state.dropPane) state.dropPane.el.classList.remove('drop-target');
  state.dropPane = pane;
  if (pane) pane.el.classList.add('drop-target');
}

export function dropFiles(pane, paths) {
  if (!pane || pane.dead) return false;
  const usable = usablePaths(pane.tab, paths);
  if (!usable.length || pane.dead) return false;
  setFocus(pane, true);
  return pasteInto(pane, `${usable.map(shellQuote).join(' ')} `);
}

// The window's drag events. Their positions are logical pixels, the page's own units, so they
// are used as they come.
export function onDragEvent(payload) {
  if (!payload || typeof payload !== 'object') return;
  const pos = payload.position || {};
  const paths = Array.isArray(payload.paths) ? payload.paths : [];
  switch (payload.type) {
    case 'enter':
      state.dragPaths = paths;
      mark(paneAt(pos.x, pos.y));
      break;
    case 'over':
      mark(paneAt(pos.x, pos.y));
      break;
    case 'leave':
      mark(null);
      state.dragPaths = [];
      break;
    case 'drop': {
      const pane = paneAt(pos.x, pos.y);
      const dropped = paths.length ? paths : state.dragPaths;
      mark(null);
      state.dragPaths = [];
      dropFiles(pane, dropped);
      break;
    }
    default:
  }
}

export function wireDrops() {
  const view = shell.webviewWindow && shell.webviewWindow.getCurrentWebviewWindow();
  if (view && typeof view.onDragDropEvent === 'function') {
    Promise.resolve(view.onDragDropEvent((e) => onDragEvent(e && e.payload))).catch(() => {});
  }
  // The web view's own drop of the same files would navigate to them or type them a second time.
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (e) => {
      const types = e.dataTransfer ? [...(e.dataTransfer.types || [])] : [];
      if (type === 'drop' || types.includes('Files')) e.preventDefault();
    });
  }
}
