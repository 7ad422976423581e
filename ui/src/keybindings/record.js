// Recording a binding under a command's row through the registry, typing one instead, and
// proposing the result: unchanged, refused, asked about, then saved with its composed message.
import { announce, capsOf, confirm, el, messageOf, registry } from './env.js';
import { state } from './state.js';
import { focusRow, render } from './view.js';
import { platformText } from '../shared/platform.js';


export function setMessage(id, text, error) {
  state.message = { id, text, error: !!error };
  if (error) announce(text, true);
  render();
}

const rowOf = (id) => state.ui && [...state.ui.dialog.querySelectorAll('.keys-row')].find((r) => r.dataset.id === id && !r.closest('[hidden]'));

export function stopBar() {
  if (state.bar) state.bar.remove();
  state.bar = null;
  state.recordingId = null;
}

// Escape in the dialog while a typing bar is open ends it as Cancel does.
export function cancelBar() {
  const id = state.recordingId;
  const C = registry();
  if (C && C.recording()) C.stopRecording();
  if (!id) { stopBar(); return; }
  finish(id);
  announce('Recording cancelled.');
}

function finish(id) {
  stopBar();
  render();
  focusRow(id);
}

function barText(C, kind, replace, first) {
  let text;
  if (kind.global) {
    const [a, b, c] = C.modNames(['Cmd', 'Ctrl', 'Alt']);
    text = `Press the global hotkey: one key with ${a}, ${b} or ${c}, or an F-key.`;
  }
  else if (first) text = 'Now the second key of the chord.';
  else if (state.chords) text = 'Press the chord’s first key, a mouse button or a modifier + wheel here.';
  else text = 'Press keys, a mouse button or a modifier + wheel here.';
  if (replace && !first) text += ` Replaces ${C.format(replace)}.`;
  return `${text} Esc cancels.`;
}

// options: {global, replace}.
export function startRecording(id, options) {
  const C = registry();
  const c = C && C.get(id);
  if (!c || !state.ui) return;
  const { global = false, replace = null } = options || {};
  if (C.recording()) C.stopRecording();
  stopBar();
  state.message = null;
  render();
  const row = rowOf(id);
  if (!row) return;
  state.focusKey = id;
  state.recordingId = id;
  const what = global ? 'global hotkey' : 'shortcut';
  const bar = el('div', { class: 'keys-bar', role: 'group', 'aria-label': `Recording a ${what} for ${c.title}` });
  const text = el('span', { class: 'keys-bar-text' });
  const live = el('span', { class: 'keys-live', 'aria-hidden': 'true' });
  const buttons = el('span', { class: 'keys-bar-buttons' });
  let chordBox = null;
  if (!global) {
    const label = el('label', { class: 'keys-chord' });
    chordBox = el('input', { type: 'checkbox' });
    chordBox.checked = state.chords;
    label.append(chordBox, el('span', {}, 'Two-key chord'));
    chordBox.addEventListener('change', () => {
      state.chords = chordBox.checked;
      if (state.ui) state.ui.chordItem.setAttribute('aria-checked', String(state.chords));
      announce(state.chords ? 'Two-key chords on: recording waits for a second key.' : 'Two-key chords off.');
      text.textContent = barText(C, { global }, replace, first);
    });
    buttons.append(label);
  }
  const typeIt = el('button', { type: 'button', class: 'keys-type', 'aria-label': `Type the ${what} instead` }, 'Type it');
  const cancel = el('button', { type: 'button', class: 'keys-cancel' }, 'Cancel');
  buttons.append(typeIt, cancel);
  bar.append(text, live, buttons);
  row.after(bar);
  state.bar = bar;

  let first = null;
  text.textContent = barText(C, { global }, replace, null);
  const showLive = (mods) => {
    live.textContent = '';
    if (first) { live.append(capsOf(C, first), el('span', { class: 'keys-then' }, 'then')); }
    for (const m of mods || []) live.append(el('kbd', { class: 'keys-cap sym' }, m));
  };
  announce(`Recording a ${what} for ${c.title}${replace ? `, in place of ${C.spoken(replace)}` : ''}. Press the keys, or Escape to cancel.`);

  const own = [typeIt, cancel, chordBox].filter(Boolean);
  C.record({
    zone: row,
    pass: (e) => e.key === 'Tab' || ((e.key === 'Enter' || e.key === ' ') && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && own.includes(e.target)),
    preview: (held) => showLive(C.modNames((held && held.mods) || [])),
    step: (stepText) => {
      const mouse = /^(?:.*\+)?(?:Mouse|Wheel)/.test(stepText);
      if (state.chords && !global && !first && !mouse) {
        first = stepText;
        text.textContent = barText(C, { global }, replace, first);
        showLive([]);
        announce(`${C.spoken(stepText)}, then…`);
        return;
      }
      const binding = first && !mouse ? `${first} ${stepText}` : stepText;
      C.stopRecording();
      propose(id, binding, { global, replace, recorded: true });
    },
    end: (reason) => {
      if (reason === 'stopped' || reason === 'replaced') { if (state.bar === bar) stopBar(); return; }
      finish(id);
      if (reason === 'system') setMessage(id, platformText('keys.wentToSystem'), true);
      else if (reason === 'cancel') announce('Recording cancelled.');
    },
  });
  typeIt.addEventListener('click', () => { C.stopRecording(); typeInstead(id, { global, replace }); });
  cancel.addEventListener('click', () => { C.stopRecording(); finish(id); announce('Recording cancelled.'); });
  // Clicks on the bar's own buttons belong to the bar, not to the row's bindings area.
  bar.addEventListener('click', (e) => e.stopPropagation());
}

export function typeInstead(id, options) {
  const C = registry();
  const c = C.get(id);
  const { global = false, replace = null } = options || {};
  stopBar();
  render();
  const row = rowOf(id);
  if (!row) return;
  state.recordingId = id;
  const placeholder = global ? 'Ctrl+Alt+Cmd+Q' : 'Shift+Cmd+D, Cmd+K Cmd+T, Alt+MouseMiddle';
  const bar = el('div', { class: 'keys-bar typing' });
  const field = el('input', { type: 'text', class: 'keys-typed', placeholder, spellcheck: 'false', autocomplete: 'off',
    'aria-label': `${global ? 'Global hotkey' : 'Binding'} for ${c.title}, for example ${placeholder}` });
  const add = el('button', { type: 'button', class: 'keys-add' }, replace ? 'Change' : 'Add');
  const cancel = el('button', { type: 'button', class: 'keys-cancel' }, 'Cancel');
  bar.append(field, add, cancel);
  row.after(bar);
  state.bar = bar;
  const submit = () => {
    if (!field.value.trim()) { field.focus(); return; }
    propose(id, field.value.trim(), { global, replace, recorded: false });
  };
  add.addEventListener('click', submit);
  cancel.addEventListener('click', () => { finish(id); announce('Recording cancelled.'); });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); submit(); }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(id); announce('Recording cancelled.'); }
  });
  bar.addEventListener('click', (e) => e.stopPropagation());
  field.focus();
}

const titles = (C, ids) => [...new Set(ids)].map((i) => C.get(i).title).join(' and ');

// Proposes a binding for a command; answers whether it was saved.
export async function propose(id, text, options) {
  const C = registry();
  const c = C.get(id);
  const { global = false, replace = null, recorded = false } = options || {};
  finish(id);
  if (replace && C.canonical(text) !== null && C.canonical(text) === C.canonical(replace)) {
    setMessage(id, 'Not changed.');
    return false;
  }
  const result = C.check(id, text, { global, recorded });
  if (result.error) {
    setMessage(id, result.error, true);
    return false;
  }
  const shown = C.format(result.binding);
  const conflicts = result.conflicts || [];
  const losers = conflicts.map((x) => x.id);
  const reasons = [];
  if (conflicts.length) reasons.push(`${C.conflictText(conflicts)}. Replace it? It will be removed from ${titles(C, losers)}.`);
  reasons.push(...(result.confirm || []));
  if (reasons.length) {
    if (result.cost && !result.printable) reasons.push(result.cost);
    const ok = await confirm({
      // Named by the key that clashes: a chord may clash by its first key alone.
      title: conflicts.length ? C.conflictText(conflicts.slice(0, 1)) : `Bind ${shown}?`,
      body: reasons.join(' '),
      ok: conflicts.length ? 'Replace' : 'Bind Anyway',
    });
    if (!ok) { setMessage(id, 'Not changed.'); return false; }
  }
  try {
    await C.addBinding(id, result, { global, replace });
  } catch (e) {
    setMessage(id, messageOf(e), true);
    return false;
  }
  let message = `${shown} now runs ${c.title}${global ? ' from any app' : ''}${replace ? `, in place of ${C.format(replace)}` : ''}.`;
  if (losers.length) message += ` Removed from ${titles(C, losers)}.`;
  if (result.cost) message += ' This key will no longer reach the terminal.';
  if (result.note) message += ` ${result.note}`;
  if (global) {
    const status = (C.info().globalStatus || {})[result.binding];
    if (status && status !== 'ok') message += ` It isn't active: ${status}.`;
  }
  setMessage(id, message);
  focusRow(id);
  return true;
}
