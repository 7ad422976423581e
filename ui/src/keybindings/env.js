// The page around the panel: the registry, the shell's invoke, and the frame's toasts,
// announcements and confirmation dialog, each looked up when used.

import { el } from '../shared/dom.js';

export const doc = window.document;
export const registry = () => window.OTCommands;

export function invoke(cmd, args) {
  const shell = window.otShell;
  if (!shell || !shell.core) return Promise.reject('no shell');
  return shell.core.invoke(cmd, args);
}

export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

export function toast(text, error) {
  if (typeof window.OTToast === 'function') window.OTToast(text, !!error);
}

export function announce(text, assertive) {
  if (typeof window.OTAnnounce === 'function') window.OTAnnounce(text, !!assertive);
}

export function confirm(question) {
  return typeof window.OTConfirm === 'function' ? Promise.resolve(window.OTConfirm(question)) : Promise.resolve(false);
}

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
