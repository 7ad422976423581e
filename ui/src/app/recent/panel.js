// The Recent panel in the sidebar: the listing the core last gave, its rows, the "Last set" and
// "Claude…" buttons, the open or closed body kept in local storage, and reopening an entry.

import { byId, invoke, messageOf, storage } from '../env.js';
import { toast } from '../frame.js';
import { render } from '../layout.js';
import { isVm, setActive, tabs } from '../model.js';
import { forget } from './forget.js';
import { openTabs, resumeIn } from './open.js';
import {
  claudeButton, closedOf, emptyText, hasAnything, lastSessions, lastSetButton, rowText, upperFirst,
} from './text.js';

export const kShown = 40;

const state = { listing: null, showAll: false, seq: 0, built: false, openDialog: () => {}, openKey: null };

export const listing = () => state.listing;
export const setDialogOpener = (fn) => { state.openDialog = fn; };
export const bodyOpen = () => storage.get('ot.recent') !== '0';

const SHIELD = '<svg viewBox="0 0 16 16" aria-hidden="true" class="recent-shield"><path d="M8 1.8l5 1.9v3.9c0 3.1-2.1 5.6-5 6.6-2.9-1-5-3.5-5-6.6V3.7z"/></svg>';

function build(panel) {
  panel.innerHTML = '<div class="recent-head"><button type="button" id="recent-toggle" class="recent-toggle" ' +
    'aria-controls="recent-body">RECENT <span class="recent-count"></span></button></div>' +
    '<div id="recent-body" class="recent-body"><div class="recent-actions">' +
    '<button type="button" id="recent-last" class="recent-btn">Last set</button>' +
    '<button type="button" id="recent-claude" class="recent-btn" aria-haspopup="dialog">Claude…</button></div>' +
    '<ul id="recent-list" class="recent-list"></ul></div>';
  byId('recent-toggle').addEventListener('click', () => setOpen(!bodyOpen()));
  byId('recent-last').addEventListener('click', () => reopen('last'));
  byId('recent-claude').addEventListener('click', () => state.openDialog());
  state.built = true;
}

export function setOpen(open) {
  storage.set('ot.recent', open ? '1' : '0');
  paint();
}

function row(listing, entry) {
  const t = rowText(listing, entry);
  const li = document.createElement('li');
  li.className = 'recent-row';
  if (entry.reopenable === false) li.classList.add('gone');
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'recent-open';
  open.title = t.tooltip;
  open.setAttribute('aria-label', t.label);
  const top = document.createElement('span');
  top.className = 'recent-top';
  if (t.sandboxed) top.insertAdjacentHTML('beforeend', SHIELD);
  const name = document.createElement('span');
  name.className = 'recent-name';
  name.textContent = t.name;
  top.append(name);
  if (t.badge) {
    const badge = document.createElement('span');
    badge.className = 'recent-badge';
    badge.textContent = t.badge;
    badge.title = t.badgeTip;
    top.append(badge);
  }
  const line = document.createElement('span');
  line.className = 'recent-line';
  line.textContent = t.line;
  open.append(top, line);
  open.addEventListener('click', () => {
    if (entry.reopenable === false) {
      toast(upperFirst(typeof entry.note === 'string' ? entry.note : '') || 'This session can’t be reopened.');
    } else {
      reopen(entry.id);
    }
  });
  const x = document.createElement('button');
  x.type = 'button';
  x.className = 'recent-forget';
  x.textContent = '×';
  x.title = 'Forget';
  x.setAttribute('aria-label', t.forget);
  x.addEventListener('click', () => { forget(entry); });
  li.append(open, x);
  return li;
}

// The panel as the last listing says.
export function paint() {
  const panel = byId('recent');
  if (!panel) return;
  if (!state.built) build(panel);
  const data = state.listing;
  panel.hidden = !hasAnything(data);
  const closed = closedOf(data);
  panel.querySelector('.recent-count').textContent = closed.length ? String(closed.length) : '';
  const open = bodyOpen();
  byId('recent-toggle').setAttribute('aria-expanded', String(open));
  byId('recent-body').hidden = !open;
  const last = lastSetButton(data);
  byId('recent-last').disabled = !last.enabled;
  byId('recent-last').title = last.tooltip;
  const claude = claudeButton(data);
  byId('recent-claude').disabled = !claude.enabled;
  byId('recent-claude').title = claude.tooltip;
  const items = [];
  if (!closed.length) {
    const li = document.createElement('li');
    li.className = 'recent-empty';
    li.textContent = emptyText(data);
    items.push(li);
  }
  const shown = state.showAll ? closed : closed.slice(0, kShown);
  for (const entry of shown) items.push(row(data, entry));
  if (shown.length < closed.length) {
    const li = document.createElement('li');
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'recent-more';
    more.textContent = `Show all ${closed.length}`;
    more.addEventListener('click', () => { state.showAll = true; paint(); });
    li.append(more);
    items.push(li);
  }
  byId('recent-list').replaceChildren(...items);
}

// Asks the core for the listing again; an answer that arrives after a newer request is dropped.
export async function refresh() {
  const seq = ++state.seq;
  let answer;
  try {
    answer = await invoke('history_list', {});
  } catch (e) {
    return;
  }
  if (seq !== state.seq || !answer || typeof answer !== 'object') return;
  state.listing = answer;
  paint();
}

// What the last set's "not open now" counts depend on: the sessions open here and their VMs.
const openKey = () => JSON.stringify(tabs().map((tab) => [tab.uid, isVm(tab) ? tab.sandbox.id : null]));

// The core counts the last set's sessions against the saved layout, so once a save of this
// window opened or closed a session the listing is asked for again. The window's first save
// brings back what the core already held, or sessions new to it.
export function layoutSaved() {
  const key = openKey();
  if (key === state.openKey) return;
  const first = state.openKey === null;
  state.openKey = key;
  if (!first && lastSessions(state.listing).length) refresh();
}

export function showAll() {
  const panel = byId('recent');
  if (!panel || panel.hidden) {
    toast('No recently closed sessions yet.');
    return;
  }
  state.showAll = true;
  setOpen(true);
}

// The session of this window that holds the VM, if any.
export const tabOfVm = (id) => tabs().find((tab) => isVm(tab) && tab.sandbox.id === id) || null;

export function switchTo(tab) {
  setActive(tab);
  render();
}

// Reopens a closed session by its entry id, or the last set with "last".
export async function reopen(id) {
  const entry = closedOf(state.listing).find((e) => e.id === id);
  const held = entry && entry.vm && typeof entry.vm.id === 'string' ? tabOfVm(entry.vm.id) : null;
  if (held) {
    switchTo(held);
    toast('That VM is open already: switched to it.');
    return;
  }
  let answer;
  try {
    answer = await invoke('history_take', { id });
  } catch (e) {
    toast(upperFirst(messageOf(e)), true);
    return;
  }
  if (answer && typeof answer.focused === 'string') {
    toast('That VM is open in another window: switched to it.');
    return;
  }
  const opened = await openTabs(answer && answer.tabs);
  if (!opened.length) {
    toast('Nothing to reopen.');
    // The listing that offered it was out of date.
    refresh();
    return;
  }
  resumeIn(opened);
}

// The newest closed session that can be reopened.
export async function reopenNewest() {
  await refresh();
  const entry = closedOf(state.listing).find((e) => e.reopenable !== false);
  if (!entry) {
    toast('No closed session to reopen.');
    return;
  }
  await reopen(entry.id);
}

// The `recent` command: the panel's body opens or closes, when there is a panel to show.
export function toggle() {
  const panel = byId('recent');
  if (!panel || panel.hidden) {
    toast('No recently closed sessions yet.');
    return;
  }
  setOpen(!bodyOpen());
  if (bodyOpen()) byId('recent-toggle').focus();
}
