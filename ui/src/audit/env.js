// The page around the Audit log panel: the shell's invoke, the frame's element, the Options
// dialog, announcements and timers. Looked up when used, so the page's load order doesn't matter.

import { el } from '../shared/dom.js';

export const doc = window.document;

export function invoke(cmd, args) {
  const shell = window.otShell;
  if (!shell || !shell.core) return Promise.reject('no connection to the app');
  try {
    return Promise.resolve(args === undefined ? shell.core.invoke(cmd) : shell.core.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
export const options = () => window.OTOptions || null;
export const frame = () => doc.getElementById('frame') || doc.body;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export { el };
