// The Permissions panel: an overlay above Options with one row per check, the note, the
// "Don't show again for this build" box, Check again and Done. Built on first use; keys pressed
// inside stay inside, Tab cycles through its controls and closing gives the focus back.
import { announce, doc, el, invoke } from './env.js';
import { changedRows, check, drawRows } from './rows.js';
import { platformText } from '../shared/platform.js';
import { hideGivingKeyboardBack, shownQuietly, takeKeyboardUnlessQuiet } from '../shared/quiet.js';

const state = { ui: null, open: false, before: null, shown: null, generation: 0 };

function build() {
  if (state.ui) return state.ui;
  const overlay = el('div', { id: 'perms', class: 'overlay perms-overlay' });
  overlay.hidden = true;
  const dialog = el('div', { class: 'dialog perms-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'perms-title' });
  const head = el('div', { class: 'perms-head' });
  const closeButton = el('button', { type: 'button', id: 'perms-close', class: 'perms-close', 'aria-label': 'Close permissions' }, '×');
  head.append(el('h2', { id: 'perms-title' }, 'Permissions'), closeButton);
  const list = el('ul', { id: 'perms-list', class: 'perms-list' });
  // Where nothing asks again after an update, there is no note to show.
  const noteText = platformText('perms.note');
  const note = el('p', { class: 'perms-note' }, noteText);
  note.hidden = !noteText;
  const foot = el('div', { class: 'perms-foot' });
  const box = el('input', { type: 'checkbox', id: 'perms-dismiss' });
  const boxLabel = el('label', { class: 'perms-dismiss' });
  boxLabel.append(box, " Don't show again for this build");
  const again = el('button', { type: 'button', id: 'perms-check', class: 'btn' }, 'Check again');
  const done = el('button', { type: 'button', id: 'perms-done', class: 'btn primary' }, 'Done');
  foot.append(boxLabel, el('span', { class: 'perms-spacer' }), again, done);
  dialog.append(head, list, note, foot);
  overlay.append(dialog);
  (doc.getElementById('frame') || doc.body).append(overlay);

  box.addEventListener('change', () => {
    invoke('permissions_dismiss', { dismiss: box.checked }).catch(() => {});
  });
  again.addEventListener('click', () => runCheck());
  done.addEventListener('click', close);
  closeButton.addEventListener('click', close);
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) close(); });
  overlay.addEventListener('keydown', onKey);
  // Typed characters and key-ups would reach the terminal's handlers too.
  for (const kind of ['keyup', 'keypress']) overlay.addEventListener(kind, (e) => e.stopPropagation());
  state.ui = { overlay, dialog, list, box, again, done, closeButton };
  return state.ui;
}

function focusables() {
  const ui = state.ui;
  return [...ui.dialog.querySelectorAll('button, input')]
    .filter((n) => !n.disabled && !n.hidden && !n.closest('[hidden]'));
}

function onKey(e) {
  e.stopPropagation();
  if (e.key === 'Escape') {
    e.preventDefault();
    close();
    return;
  }
  if (e.key === 'Tab') {
    const list = focusables();
    if (!list.length) return;
    e.preventDefault();
    const at = list.indexOf(doc.activeElement);
    const next = at < 0 ? 0 : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
    list[next].focus();
  }
}

function show(checks) {
  const ui = state.ui;
  const changed = state.shown ? changedRows(state.shown, checks) : [];
  drawRows(ui.list, checks);
  state.shown = checks;
  if (changed.length) announce(changed.join(' '));
}

async function runCheck() {
  const ui = state.ui;
  const generation = state.generation;
  const before = state.shown;
  const checks = await check(ui.list, ui.again);
  if (generation !== state.generation || !checks) return;
  state.shown = checks;
  const changed = before ? changedRows(before, checks) : [];
  if (changed.length) announce(changed.join(' '));
}

// auto: opened by the start-up check; quiet: opened by itself for another reason. Either way it
// shows without taking the keyboard (see quiet.js); opened by the person, it takes it.
export function open({ checks, auto, quiet } = {}) {
  const ui = build();
  const opening = !state.open;
  if (opening) {
    state.before = doc.activeElement;
    state.open = true;
    ui.overlay.hidden = false;
  }
  state.generation++;
  if (auto) ui.overlay.dataset.auto = 'true';
  else delete ui.overlay.dataset.auto;
  invoke('permissions_dismissed').then((v) => { ui.box.checked = v === true; }, () => {});
  if (Array.isArray(checks)) show(checks);
  else runCheck();
  takeKeyboardUnlessQuiet(ui.overlay, { quiet: auto || quiet, opening, focus: ui.done });
}

export function close() {
  if (!state.open) return;
  state.open = false;
  state.generation++;
  const before = state.before;
  state.before = null;
  hideGivingKeyboardBack(state.ui.overlay, before);
}

export const isOpen = () => state.open;

// Its command closes it, or takes the keyboard into it where it opened by itself.
export function toggle() {
  if (state.open && !shownQuietly(state.ui.overlay)) close();
  else open();
}
