// Text in and out of the terminals: copy, paste, select all, clearing and scrolling, the emacs
// editing keys, and the one road every paste takes in, which strips control characters first.
// As in every X11 terminal, a terminal's selection is also the desktop's PRIMARY selection, and a
// middle click pastes that into the terminal under the pointer.

import { invoke } from './env.js';
import { hooks } from './hooks.js';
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

// Paste and the middle click differ only in where the text comes from: Paste reads the clipboard
// into the text field or the terminal that holds the keyboard, the middle click reads the PRIMARY
// selection into the terminal it was given.
async function pasteFrom(primary, target) {
  const field = target ? null : editable(document.activeElement);
  const pane = target || focusedPane();
  let text = null;
  try { text = await invoke('clipboard_read', primary ? { primary: true } : undefined); } catch (e) { return; }
  if (typeof text !== 'string' || !text) return;
  if (field && document.activeElement === field && 'setRangeText' in field) {
    field.setRangeText(text, field.selectionStart || 0, field.selectionEnd || 0, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  if (target || pane === focusedPane()) pasteInto(pane, text);
}

const paste = () => pasteFrom(false, null);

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

// A drag changes the selection at every move: it becomes PRIMARY once it holds still. Only a
// selection with text takes PRIMARY, and one that goes away leaves it: the last selection made
// stays pasteable, as X11 people expect.
const kSelectionSettleMs = 50;

// Once the widget is open. The widget would hand a mouse selection to the desktop itself, by
// selecting it in its hidden text field for the engine to make PRIMARY; but that field doesn't
// wrap, and the engine turns the line breaks into spaces. So that field's text is never
// selected, and PRIMARY has one owner, the page.
export function offerSelection(pane) {
  if (pane.term.textarea) pane.term.textarea.select = () => {};
  let timer = 0;
  pane.term.onSelectionChange(() => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (pane.dead || !pane.term.hasSelection()) return;
      const text = pane.term.getSelection();
      if (text) invoke('clipboard_write', { text, primary: true }).catch(() => {});
    }, kSelectionSettleMs);
  });
}

// A program that reads the mouse gets the middle click, unless Shift is held (xterm's rule, which
// the widget follows too).
const programTakesMouse = (pane, e) => !e.shiftKey && pane.term.modes.mouseTrackingMode !== 'none';

// The system's paste and text dragged onto the terminal are caught on its host before the widget
// sees them, so they too arrive cleaned. Dragged files are the window's drop events' to type.
// A middle click pastes PRIMARY on its release, as xterm does, when it was pressed there too. The
// engine would paste there as well, but the clipboard's text rather than the selection's: its
// release is always stopped. A bound middle click never gets here, the key bindings take it first.
export function catchPastes(pane) {
  let middlePressed = false;
  pane.host.addEventListener('mousedown', (e) => {
    if (e.button === 1) middlePressed = true;
  }, true);
  pane.host.addEventListener('mouseup', (e) => {
    if (e.button !== 1) return;
    e.preventDefault();
    const pressed = middlePressed;
    middlePressed = false;
    if (!pressed || pane.dead || programTakesMouse(pane, e)) return;
    hooks.focusPane(pane, true);
    pasteFrom(true, pane);
  }, true);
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
