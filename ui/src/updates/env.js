// The page around the updater's side: the shell's invoke and events, the frame's toasts,
// announcements, confirmation and running sentence, and element building. Looked up when used.

import { el } from '../shared/dom.js';

export { invoke, listen, messageOf, toast, announce, confirm } from '../shared/core.js';

export const doc = window.document;

export function runningSentence(names) {
  return typeof window.OTRunning === 'function' ? window.OTRunning(names)
    : names.length === 1 ? `${names[0]} is still running.` : `${names.length} programs are still running.`;
}

export const options = () => window.OTOptions;

export { el };
