// One command's row and a numbered set's group row: caps, chips, the global control, + and ↺,
// the composed accessible names, and where a click in the bindings area records.
import { capsOf, el, registry } from './env.js';
import { groupName, rowName } from './model.js';
import { state } from './state.js';
import { startRecording } from './record.js';
import { removeChip, resetRow } from './actions.js';
import { platformText } from '../shared/platform.js';

function chip(C, c, binding, { locked = false, global = false } = {}) {
  const spoken = C.spoken(binding);
  const node = el('span', { class: `keys-chip${locked ? ' locked' : ''}${global ? ' hot' : ''}`, tabindex: '-1',
    'data-binding': binding });
  node.append(capsOf(C, binding));
  if (locked) {
    node.title = platformText('keys.lockedTitle');
    node.setAttribute('aria-label', platformText('keys.lockedLabel', { spoken }));
    node.append(el('span', { class: 'keys-tag' }, platformText('keys.lockedTag')));
    return node;
  }
  node.dataset.global = global ? '1' : '';
  node.setAttribute('role', 'button');
  node.title = global ? 'Click to change this global hotkey' : 'Click to change';
  node.setAttribute('aria-label', `${spoken}${global ? ', global hotkey' : ''}. Enter changes it, Backspace removes it.`);
  if (global) {
    const status = (C.info().globalStatus || {})[binding];
    if (status && status !== 'ok') {
      node.append(el('span', { class: 'keys-warn', role: 'img', title: status, 'aria-label': `Not active: ${status}` }, '!'));
    }
  }
  const x = el('button', { type: 'button', class: 'keys-x', tabindex: '-1',
    'aria-label': `Remove ${spoken} from ${c.title}${global ? ' (global hotkey)' : ''}` }, '×');
  x.addEventListener('click', (e) => { e.stopPropagation(); removeChip(c.id, binding, global); });
  node.append(x);
  return node;
}

function globalControl(C, c, binds) {
  const hot = C.globalsOf(c.id);
  if (!hot.length) {
    const off = C.info().globalsEnabled === false ? ' (off in test runs)' : '';
    const add = el('button', { type: 'button', class: 'keys-global-add', tabindex: '-1',
      title: `Add a global hotkey: it works even when Ombrel isn’t the app in front${off}`,
      'aria-label': `Add a global hotkey for ${c.title}` }, 'global');
    add.addEventListener('click', (e) => { e.stopPropagation(); startRecording(c.id, { global: true }); });
    binds.append(add);
    return;
  }
  binds.append(el('span', { class: 'keys-global-tag', title: 'Works even when Ombrel isn’t the app in front' }, 'global'));
  for (const b of hot) binds.append(chip(C, c, b, { global: true }));
}

export function renderRow(id) {
  const C = registry();
  const c = C.get(id);
  const row = el('div', { class: 'keys-row', role: 'group', tabindex: '-1', 'data-id': id,
    'aria-label': rowName(C, id), 'aria-describedby': 'keys-rows-desc' });
  const title = el('span', { class: 'keys-title' }, c.title);
  if (c.terminal) title.title = `${c.title} (only while a terminal has the keyboard)`;
  if (C.isModified(id)) title.append(el('span', { class: 'keys-dot', title: 'Changed from the default' }));
  const binds = el('div', { class: 'keys-binds' });
  let chips = 0;
  if (c.globalOnly) {
    binds.append(el('span', { class: 'keys-global-tag', title: 'Only a global hotkey: it works even when Ombrel isn’t the app in front' }, 'global only'));
    for (const b of C.globalsOf(id)) { binds.append(chip(C, c, b, { global: true })); chips++; }
  } else {
    for (const b of C.fixedOf(id)) { binds.append(chip(C, c, b, { locked: true })); chips++; }
    for (const b of C.userBindings(id)) { binds.append(chip(C, c, b)); chips++; }
  }
  if (!chips) {
    const hotOnly = !!c.globalOnly;
    const rec = el('button', { type: 'button', class: 'keys-record', tabindex: '-1' },
      hotOnly ? 'Record global hotkey' : 'Record shortcut');
    binds.append(rec);
  }
  if (c.global && !c.globalOnly) globalControl(C, c, binds);
  const all = C.bindingsOf(id).length + C.globalsOf(id).length;
  const plus = el('button', { type: 'button', class: 'keys-plus', tabindex: '-1',
    'aria-label': `Add a ${c.globalOnly ? 'global hotkey' : 'shortcut'} for ${c.title}` }, '+');
  plus.hidden = all === 0;
  plus.addEventListener('click', (e) => { e.stopPropagation(); startRecording(id, { global: !!c.globalOnly }); });
  binds.append(plus);
  if (C.isModified(id)) {
    const reset = el('button', { type: 'button', class: 'keys-reset', tabindex: '-1',
      'aria-label': `Reset ${c.title} to its defaults`, title: 'Back to the defaults' }, '↺');
    reset.addEventListener('click', (e) => { e.stopPropagation(); resetRow(id); });
    binds.append(reset);
  }
  binds.addEventListener('click', (e) => clickBindings(id, e.target));
  row.append(title, binds);
  if (state.message && state.message.id === id) {
    row.append(el('p', { class: `keys-msg${state.message.error ? ' error' : ''}` }, state.message.text));
  }
  return row;
}

// A click records: in place of a chip that isn't locked, of the first hot key on the global
// tag, else of the first user binding (or a new one; a hot key for a global-only command).
export function clickBindings(id, target) {
  const C = registry();
  const c = C.get(id);
  const node = target && target.closest ? target.closest('.keys-chip, .keys-global-tag, .keys-record') : null;
  if (node && node.classList.contains('keys-chip') && !node.classList.contains('locked')) {
    startRecording(id, { global: node.classList.contains('hot'), replace: node.dataset.binding });
    return;
  }
  if (node && node.classList.contains('keys-global-tag') && C.globalsOf(id).length) {
    startRecording(id, { global: true, replace: C.globalsOf(id)[0] });
    return;
  }
  if (c.globalOnly) {
    startRecording(id, { global: true, replace: C.globalsOf(id)[0] || null });
    return;
  }
  startRecording(id, { global: false, replace: C.userBindings(id)[0] || null });
}

export function renderGroup(group) {
  const C = registry();
  const open = state.openGroups.has(group.key);
  const row = el('div', { class: 'keys-row keys-group', role: 'group', tabindex: '-1', 'data-group': group.key,
    'aria-label': groupName(C, group), 'aria-expanded': String(open) });
  const title = el('span', { class: 'keys-title' });
  title.append(el('span', { class: 'keys-chevron', 'aria-hidden': 'true' }, open ? '▾' : '▸'), el('span', {}, group.title));
  if (group.ids.some((id) => C.isModified(id))) title.append(el('span', { class: 'keys-dot', title: 'Changed from the default' }));
  const binds = el('div', { class: 'keys-binds' });
  const first = C.bindingsOf(group.ids[0])[0];
  const last = C.bindingsOf(group.ids[group.ids.length - 1])[0];
  if (first) binds.append(capsOf(C, first));
  if (first || last) binds.append(el('span', { class: 'keys-ellipsis' }, '…'));
  if (last) binds.append(capsOf(C, last));
  row.append(title, binds);
  const wrap = el('div', { class: 'keys-group-wrap' });
  wrap.append(row);
  if (open) {
    const members = el('div', { class: 'keys-members' });
    for (const id of group.ids) members.append(renderRow(id));
    wrap.append(members);
  }
  return wrap;
}
