// Shortcuts where the page shows them: a command's first binding in tooltips and labels, and the
// hints that hide while their command has none.

import { doc } from './env.js';
import { format } from './grammar.js';
import { bindingsOf } from './table.js';

export function shortcut(id) {
  const first = bindingsOf(id)[0];
  return first ? format(first) : '';
}

export function hint(label, id) {
  const keys = shortcut(id);
  return keys ? `${label} (${keys})` : String(label);
}

function paintDecorated(el) {
  const text = hint(el.getAttribute('data-cmd-label') || '', el.getAttribute('data-cmd-hint'));
  el.title = text;
  if (!el.hasAttribute('data-cmd-keep-label')) el.setAttribute('aria-label', text);
}

// options: {keepLabel: true} leaves the element's accessible label alone.
export function decorate(el, id, label, options) {
  if (!el || typeof el.setAttribute !== 'function') return el;
  el.setAttribute('data-cmd-hint', id);
  el.setAttribute('data-cmd-label', label == null ? '' : String(label));
  if (options && options.keepLabel) el.setAttribute('data-cmd-keep-label', '');
  else el.removeAttribute('data-cmd-keep-label');
  paintDecorated(el);
  return el;
}

// Every decorated element and every [data-cmd-keys] hint, after the bindings changed.
export function refreshHints() {
  if (!doc) return;
  for (const el of doc.querySelectorAll('[data-cmd-hint]')) paintDecorated(el);
  for (const el of doc.querySelectorAll('[data-cmd-keys]')) {
    const text = shortcut(el.getAttribute('data-cmd-keys'));
    el.textContent = text;
    const wrap = el.closest('.hint') || el.closest('[data-cmd-wrap]') || el;
    wrap.hidden = !text;
  }
}
