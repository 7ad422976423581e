// Text in and out of the terminals: copy, paste, select all, clearing and scrolling, the emacs
// editing keys, and the one road every paste takes in, which strips control characters first.

import { invoke } from './env.js';
import { focusedPane } from './model.js';
import { dropClearedLines } from './terminal-options.js';

// Control characters other than Tab, line feed and carriage return could end the shell's
// bracketed paste early or run as typed keys, so a paste never carries them.
const kUnsafe = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g;
export const pasteClean = (text) => String(text).replace(kUnsafe, '');

// Through the widget's own paste, which adds the bracketed-paste marks when the program asked.
export function pasteInto(pane, text) {
  if (!pane || pane.dead || typeof text !== 'string') return false;
  const clean = pasteClean(text);
  if (!clean) return false;
  pane.term.paste(clean);
  return true;
}

// A text field or editable content of the page, not the terminal's own input.
function editable(el) {
  if (!el || el === document.body || (el.classList && el.classList.contains('xterm-helper-textarea'))) return null;
  if (el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && /^(text|search|url|email|tel|password|number)?$/i.test(el.type || ''))) return el;
  if (el.isContentEditable || (el.closest && el.closest('[contenteditable]:not([contenteditable="false"])'))) return el;
  return null;
}

function fieldSelection(el) {
  if ('selectionStart' in el && el.type !== 'password' && typeof el.value === 'string') {
    return el.value.slice(el.selectionStart || 0, el.selectionEnd || 0);
  }
  const sel = document.getSelection();
  return sel ? String(sel) : '';
}

async function copy() {
  const field = editable(document.activeElement);
  let text = field ? fieldSelection(field) : '';
  if (!text) {
    const pane = focusedPane();
    if (pane && pane.term.hasSelection()) text = pane.term.getSelection();
  }
  if (text) await invoke('clipboard_write', { text }).catch(() => {});
}

async function paste() {
  const field = editable(document.activeElement);
  const pane = focusedPane();
  let text = null;
  try { text = await invoke('clipboard_read'); } catch (e) { return; }
  if (typeof text !== 'string' || !text) return;
  if (field && document.activeElement === field && 'setRangeText' in field) {
    field.setRangeText(text, field.selectionStart || 0, field.selectionEnd || 0, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  if (pane === focusedPane()) pasteInto(pane, text);
}

function selectAll() {
  const el = document.activeElement;
  const field = editable(el);
  if (field && typeof field.select === 'function') { field.select(); return; }
  if (field) {
    const range = document.createRange();
    range.selectNodeContents(field.closest('[contenteditable]') || field);
    const sel = document.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    return;
  }
  const pane = focusedPane();
  if (pane) pane.term.selectAll();
}

const onTerm = (fn) => () => {
  const pane = focusedPane();
  if (pane && pane.opened) fn(pane.term);
};

// The emacs keys every shell's line editor knows, sent only to a shell that runs.
const sendKeys = (data) => () => {
  const pane = focusedPane();
  if (pane && pane.ptyId !== null && !pane.dead) invoke('pty_write', { id: pane.ptyId, data }).catch(() => {});
};

export const textCommands = () => ({
  copy: () => { copy(); },
  paste: () => { paste(); },
  selectAll,
  clear: onTerm((t) => { t.clear(); dropClearedLines(t); }),
  scrollTop: onTerm((t) => t.scrollToTop()),
  scrollBottom: onTerm((t) => t.scrollToBottom()),
  scrollPageUp: onTerm((t) => t.scrollPages(-1)),
  scrollPageDown: onTerm((t) => t.scrollPages(1)),
  wordLeft: sendKeys('\x1bb'),
  wordRight: sendKeys('\x1bf'),
  lineStart: sendKeys('\x01'),
  lineEnd: sendKeys('\x05'),
  deleteLine: sendKeys('\x15'),
});

// The system's paste and text dragged onto the terminal are caught on its host before the widget
// sees them, so they too arrive cleaned. Dragged files are the window's drop events' to type.
export function catchPastes(pane) {
  pane.host.addEventListener('paste', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const data = e.clipboardData;
    pasteInto(pane, data ? data.getData('text/plain') : '');
  }, true);
  pane.host.addEventListener('dragover', (e) => { e.preventDefault(); }, true);
  pane.host.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const data = e.dataTransfer;
    if (!data || [...(data.types || [])].includes('Files')) return;
    pasteInto(pane, data.getData('text/plain'));
  }, true);
}
