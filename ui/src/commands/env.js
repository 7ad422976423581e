// What the registry uses of the page around it: the shell's script interface (absent where the
// registry runs alone, as in its grammar tests), the document, and the frame's toasts and
// announcements when app.js has published them.

import { kHoldingOverlays } from '../shared/quiet.js';

export const shell = window.otShell || null;
export const doc = window.document || null;
export const own = (obj, key) => !!obj && Object.prototype.hasOwnProperty.call(obj, key);
export const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
export const log = (...args) => { if (typeof console !== 'undefined') console.error(...args); };

// The core's commands; without the shell's interface every call fails with one sentence.
export function invoke(cmd, args) {
  if (!shell || !shell.core || typeof shell.core.invoke !== 'function') return Promise.reject('no connection to the app');
  try {
    return Promise.resolve(shell.core.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function toast(text, error) {
  if (typeof window.OTToast === 'function') {
    try { window.OTToast(text, !!error); } catch (e) { log('toast:', e); }
  } else log(text);
}

export function announce(text) {
  if (typeof window.OTAnnounce !== 'function') return;
  try { window.OTAnnounce(text); } catch (e) { log('announce:', e); }
}

// A panel that opened by itself and that the person hasn't reached into leaves the keys alone.
export const overlayOpen = () => !!(doc && doc.querySelector(kHoldingOverlays));

const isTerminalInput = (el) => !!(el && el.classList && el.classList.contains('xterm-helper-textarea'));
export const terminalHasKeyboard = () => !!doc && isTerminalInput(doc.activeElement);

export function inTextField() {
  const el = doc && doc.activeElement;
  if (!el || el === doc.body || isTerminalInput(el)) return false;
  if (el.isContentEditable === true) return true;
  if (/^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName)) return true;
  return !!(el.closest && el.closest('[contenteditable]:not([contenteditable="false"])'));
}
