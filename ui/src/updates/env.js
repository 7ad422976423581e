// The page around the updater's side: the shell's invoke and events, the frame's toasts,
// announcements, confirmation and running sentence, and element building. Looked up when used.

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

export function announce(text, assertive) {
  if (typeof window.OTAnnounce === 'function') window.OTAnnounce(text, { assertive: !!assertive });
}

export function confirm(question) {
  return typeof window.OTConfirm === 'function' ? Promise.resolve(window.OTConfirm(question)) : Promise.resolve(false);
}

export function runningSentence(names) {
  return typeof window.OTRunning === 'function' ? window.OTRunning(names)
    : names.length === 1 ? `${names[0]} is still running.` : `${names.length} programs are still running.`;
}

export const options = () => window.OTOptions;

export { el };
