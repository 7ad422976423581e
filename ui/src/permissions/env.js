// The page around the permissions panel: the shell's invoke and events, the frame's toasts and
// announcements, Options and element building. Looked up when used.

import { el } from '../shared/dom.js';

export { invoke, listen, messageOf, toast, announce } from '../shared/core.js';

export const doc = window.document;

export const options = () => window.OTOptions;

export { el };
