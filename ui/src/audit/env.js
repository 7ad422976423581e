// The page around the Audit log panel: the shell's invoke, the frame's element, the Options
// dialog, announcements and timers. Looked up when used, so the page's load order doesn't matter.

import { el } from '../shared/dom.js';

export { invoke, messageOf } from '../shared/core.js';

export const doc = window.document;

export const options = () => window.OTOptions || null;
export const frame = () => doc.getElementById('frame') || doc.body;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export { el };
