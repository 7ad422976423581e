// The What's new dialog: the update log over everything else, with the version history link.
// Built on first use inside #frame; closing gives focus back and lets a waiting prompt show.
import { doc, el, invoke, messageOf, toast } from './env.js';
import { logEl } from './text.js';
import { hideGivingKeyboardBack, takeKeyboardUnlessQuiet } from '../shared/quiet.js';

const dialog = { ui: null, open: false, last: null, title: '', shown: '', onClose: null };

export const dialogOpen = () => dialog.open;
export const dialogTitle = () => (dialog.open ? dialog.title : null);
export function onDialogClose(fn) { dialog.onClose = fn; }

export function openHistory() {
  return invoke('update_open_history').catch((e) => toast(`Couldn't open the version history: ${messageOf(e)}`, true));
}

export function historyLink(id) {
  const link = el('a', {
    href: '#', id, class: 'upd-history',
    title: 'Every version of Ombrel Terminal on the update host, with its notes (opens in the browser)',
  }, 'Version history');
  link.addEventListener('click', (e) => { e.preventDefault(); openHistory(); });
  return link;
}

function controls() {
  return [...dialog.ui.box.querySelectorAll('button, [href], [tabindex]')]
    .filter((n) => !n.disabled && !n.closest('[hidden]') && n.tabIndex >= 0);
}

function build() {
  if (dialog.ui) return dialog.ui;
  const overlay = el('div', { id: 'upd-log-dialog', class: 'upd-log-overlay', hidden: true });
  const box = el('div', { class: 'upd-log-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'upd-log-title' });
  const head = el('div', { class: 'upd-log-head' });
  const title = el('h2', { id: 'upd-log-title' }, "What's new");
  const x = el('button', { type: 'button', class: 'upd-log-x', 'aria-label': 'Close' }, '×');
  head.append(title, x);
  const body = el('div', { class: 'upd-log-body', role: 'region', 'aria-label': 'Update log', tabindex: '0' });
  const foot = el('div', { class: 'upd-log-foot' });
  const done = el('button', { type: 'button', id: 'upd-log-done', class: 'btn primary' }, 'Done');
  foot.append(historyLink('upd-log-history'), el('span', { class: 'upd-spacer' }), done);
  box.append(head, body, foot);
  overlay.append(box);
  (doc.getElementById('frame') || doc.body).append(overlay);
  x.addEventListener('click', closeDialog);
  done.addEventListener('click', closeDialog);
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) closeDialog(); });
  overlay.addEventListener('keydown', (e) => {
    // Nothing typed here reaches the terminal or Options behind it.
    e.stopPropagation();
    if (e.key === 'Escape') { e.preventDefault(); closeDialog(); return; }
    if (e.key !== 'Tab') return;
    const list = controls();
    if (!list.length) return;
    const at = list.indexOf(doc.activeElement);
    const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
    e.preventDefault();
    list[next].focus();
  });
  dialog.ui = { overlay, box, title, body, done };
  return dialog.ui;
}

// quiet: shown by itself (after an update), so it leaves the keyboard where the person types
// until they reach into it; asked for, it takes the keyboard.
export function showLog(log, mode, title, { quiet } = {}) {
  const ui = build();
  const opening = !dialog.open;
  if (opening) dialog.last = doc.activeElement;
  dialog.open = true;
  dialog.title = title || "What's new";
  dialog.shown = JSON.stringify(log);
  ui.title.textContent = dialog.title;
  ui.body.replaceChildren(logEl(log, mode));
  ui.overlay.hidden = false;
  ui.body.scrollTop = 0;
  takeKeyboardUnlessQuiet(ui.overlay, { quiet, opening, focus: ui.done });
}

// Renders again only when the log changed and the dialog still shows that title.
export function refreshLog(log, mode, title) {
  if (!dialog.open || dialog.title !== title || JSON.stringify(log) === dialog.shown) return;
  dialog.shown = JSON.stringify(log);
  dialog.ui.body.replaceChildren(logEl(log, mode));
}

export function closeDialog() {
  if (!dialog.open) return;
  dialog.open = false;
  const last = dialog.last;
  dialog.last = null;
  hideGivingKeyboardBack(dialog.ui.overlay, last);
  if (dialog.onClose) dialog.onClose();
}

// The log of this version and every one before it; refreshed from the host after it shows.
export async function whatsNewButton(current) {
  const title = `What's new in Ombrel Terminal ${current}`;
  try {
    showLog(await invoke('update_log', { refresh: false }), 'installed', title);
  } catch (e) {
    toast(`Couldn't show the update log: ${messageOf(e)}`, true);
    return;
  }
  invoke('update_log', { refresh: true }).then((log) => refreshLog(log, 'installed', title), () => {});
}
