// The rows both the panel and Options › Permissions draw: one list item per check with its
// status icon, title, text and the button that opens where it is fixed; and the check that
// redraws them from the core.
import { el, invoke, messageOf, toast } from './env.js';
import { isMac } from '../shared/platform.js';

const STATUS = {
  ok: { icon: '✓', label: 'OK' },
  missing: { icon: '!', label: 'Needs attention' },
  unknown: { icon: '?', label: 'Unknown' },
  info: { icon: 'i', label: 'Note' },
};
const FIREWALLS = ['little_snitch', 'lulu'];

// Rows about the Mac's privacy permissions and its firewall apps: elsewhere they have no meaning
// and nothing to act on, so they are never shown.
const MAC_ONLY = ['local_network', 'full_disk', ...FIREWALLS];

export const shownChecks = (checks) => (Array.isArray(checks) ? checks : [])
  .filter((check) => isMac() || !MAC_ONLY.includes(check && check.id));

// Whether the start-up reply opens the panel by itself: on a Mac as the core says (it also opens
// for the Local Network prompt of a new build); elsewhere only for a shown row the person can act
// on.
export function opensByItself(reply) {
  if (!reply || reply.show !== true) return false;
  return isMac() || shownChecks(reply.checks).some((check) => statusOf(check) === 'missing');
}

export const statusOf = (check) => (Object.prototype.hasOwnProperty.call(STATUS, String(check && check.status)) ? check.status : 'unknown');

export function buttonLabel(check) {
  return FIREWALLS.includes(check.id) ? `Open ${check.title}` : 'Open Settings';
}

export function openTarget(which) {
  return invoke('permissions_open', { which }).catch((e) => {
    toast(`Couldn't open it: ${messageOf(e)}`, true);
  });
}

export function rowEl(check) {
  const status = statusOf(check);
  const item = el('li', { class: `perm-row ${status}`, 'data-id': String(check.id || '') });
  const icon = el('span', { class: 'perm-icon', role: 'img', 'aria-label': STATUS[status].label }, STATUS[status].icon);
  const body = el('div', { class: 'perm-body' });
  const text = String(check.text || '');
  body.append(el('strong', { class: 'perm-title' }, String(check.title || '')), ' ',
    el('span', { class: 'perm-text', title: text }, text));
  item.append(icon, body);
  if (check.open !== null && check.open !== undefined) {
    const cls = status === 'missing' ? 'btn primary perm-open' : 'btn perm-open';
    const button = el('button', { type: 'button', class: cls }, buttonLabel(check));
    button.addEventListener('click', () => openTarget(check.open));
    item.append(button);
  }
  return item;
}

export function drawRows(list, checks) {
  list.replaceChildren(...shownChecks(checks).map(rowEl));
}

// The words a screen reader hears for the rows that differ from the last drawing.
export function changedRows(before, after) {
  const key = (c) => `${c.id}|${statusOf(c)}|${c.text}`;
  const old = new Set((before || []).map(key));
  return shownChecks(after).filter((c) => !old.has(key(c))).map((c) => `${c.title}: ${c.text}`);
}

// Runs a check into list, with button as its "Check again". Answers the checks, or null when the
// check failed (its line then stands in the list).
export async function check(list, button) {
  list.classList.add('checking');
  list.setAttribute('aria-busy', 'true');
  button.disabled = true;
  button.textContent = 'Checking…';
  let checks = null;
  try {
    const reply = await invoke('permissions_status');
    checks = Array.isArray(reply) ? reply : [];
    drawRows(list, checks);
  } catch (e) {
    list.replaceChildren(el('li', { class: 'perm-failed' }, `Couldn't check: ${messageOf(e)}`));
  }
  list.classList.remove('checking');
  list.removeAttribute('aria-busy');
  button.disabled = false;
  button.textContent = 'Check again';
  return checks;
}
