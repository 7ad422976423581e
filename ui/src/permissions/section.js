// Options › Permissions: the rows in one-line form, Check again and the way to the panel. Each
// drawing of the section runs a check.
import { el } from './env.js';
import { check } from './rows.js';
import { open } from './panel.js';

export function renderSection(root) {
  const list = el('ul', { id: 'opt-perms-list', class: 'perms-list compact' });
  const row = el('div', { class: 'perms-section-actions' });
  const again = el('button', { type: 'button', id: 'opt-perms-check', class: 'btn' }, 'Check again');
  const panel = el('button', { type: 'button', id: 'opt-perms-open', class: 'btn' }, 'Open Permissions panel');
  row.append(again, panel);
  root.replaceChildren(list, row);
  again.addEventListener('click', () => { check(list, again); });
  panel.addEventListener('click', () => open());
  check(list, again);
}
