// The page around the permissions panel: the shell's invoke and events, the frame's toasts and
// announcements, Options and element building. Looked up when used.

import { el } from '../shared/dom.js';

export const doc = window.document;

export function invoke(cmd, args) {
  const shell = window.otShell;
  if (!shell || !shell.core) return Promise.reject('no shell');
  return shell.core.invoke(cmd, args);
}

export function listen(name, handler) {
  const shell = window.otShell;
  if (!shell || !shell.event) return;
  shell.event.listen(name, (e) => handler(e && e.payload));
}

export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

export function toast(text, error) {
  if (typeof window.OTToast === 'function') window.OTToast(text, { error: !!error });
}

export function announce(text) {
  if (typeof window.OTAnnounce === 'function') window.OTAnnounce(text, {});
}

export const options = () => window.OTOptions;

export { el };
