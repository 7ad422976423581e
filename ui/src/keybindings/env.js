// The page around the panel: the registry, the shell's invoke, and the frame's toasts,
// announcements and confirmation dialog, each looked up when used.

import { el } from '../shared/dom.js';

export { invoke, messageOf, toast, announce, confirm } from '../shared/core.js';

export const doc = window.document;
export const registry = () => window.OTCommands;

export { el };

// Key caps of a binding: steps separated by "then", symbols marked.
export function capsOf(C, binding) {
  const wrap = el('span', { class: 'keys-caps', 'aria-hidden': 'true' });
  C.caps(binding).forEach((step, i) => {
    if (i > 0) wrap.append(el('span', { class: 'keys-then' }, 'then'));
    for (const cap of step) {
      const text = typeof cap === 'string' ? cap : cap.text;
      const symbol = typeof cap === 'object' && cap.symbol;
      wrap.append(el('kbd', { class: symbol ? 'keys-cap sym' : 'keys-cap' }, text));
    }
  });
  return wrap;
}
