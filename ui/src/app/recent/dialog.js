// The Resume Claude dialog: the remembered conversations of the chosen hours, ticked to resume,
// then planned by the core, opened as sessions and resumed in their terminals.

import { byId, invoke, messageOf } from '../env.js';
import { toast } from '../frame.js';
import { focusWidgetSoon } from '../keyboard.js';
import { openTabs, resumeIn } from './open.js';
import { conversationText, dialogConversations, skippedText, upperFirst } from './text.js';

const state = { seq: 0, listing: null };

function build(overlay) {
  overlay.innerHTML = '<div class="dialog resume-dialog" role="dialog" aria-modal="true" aria-labelledby="rs-title">' +
    '<button type="button" class="dialog-close" id="rs-close" aria-label="Close">×</button>' +
    '<h2 id="rs-title">Resume Claude sessions</h2><div class="rs-choices">' +
    '<label>Active in the last <select id="rs-since"><option value="24">24 hours</option>' +
    '<option value="48" selected>48 hours</option><option value="120">5 days</option></select></label>' +
    '<label>Open as <select id="rs-layout"><option value="one_session" selected>One session, tiled</option>' +
    '<option value="separate">A session each</option></select></label></div>' +
    '<ul id="rs-list" class="rs-list"></ul>' +
    '<p class="rs-fine">Each conversation opens in its own terminal, in its folder, running ' +
    '<code>claude --resume</code>. Conversations from a sandbox session reopen in the same sandbox.</p>' +
    '<div class="dialog-actions"><button type="button" class="btn" id="rs-cancel">Cancel</button>' +
    '<button type="button" class="btn primary" id="rs-go" disabled>Resume</button></div></div>';
  byId('rs-since').addEventListener('change', load);
  byId('rs-list').addEventListener('change', count);
  byId('rs-cancel').addEventListener('click', close);
  byId('rs-close').addEventListener('click', close);
  byId('rs-go').addEventListener('click', submit);
  overlay.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    close();
  });
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) close(); });
}

const ticked = () => [...byId('rs-list').querySelectorAll('input[type=checkbox]')]
  .filter((box) => box.checked && !box.disabled).map((box) => box.value);

function count() {
  const n = ticked().length;
  const go = byId('rs-go');
  go.textContent = n ? `Resume ${n}` : 'Resume';
  go.disabled = n === 0;
}

function fill(listing) {
  const convs = dialogConversations(listing);
  const items = convs.map((conv) => {
    const t = conversationText(listing, conv);
    const li = document.createElement('li');
    li.className = 'rs-row';
    li.title = t.tooltip;
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = conv.id;
    box.checked = !conv.open_now;
    box.disabled = !!conv.open_now;
    const folder = document.createElement('span');
    folder.className = 'rs-folder';
    folder.textContent = t.folder;
    folder.title = t.path;
    const line = document.createElement('span');
    line.className = 'rs-line';
    line.textContent = t.line;
    label.append(box, folder, line);
    li.append(label);
    return li;
  });
  if (!items.length) {
    const li = document.createElement('li');
    li.className = 'rs-empty';
    li.textContent = 'No Claude conversation in that time.';
    items.push(li);
  }
  byId('rs-list').replaceChildren(...items);
  count();
}

// The conversations of the chosen time; a slower earlier answer never replaces a later one.
async function load() {
  const seq = ++state.seq;
  const sinceHours = Number(byId('rs-since').value);
  let listing = null;
  try {
    listing = await invoke('history_list', { sinceHours });
  } catch (e) {
    if (seq === state.seq) toast(upperFirst(messageOf(e)), true);
  }
  if (seq !== state.seq) return;
  state.listing = listing;
  fill(listing);
}

export const dialogOpen = () => { const o = byId('resume-dialog'); return !!o && !o.hidden; };

export function openDialog() {
  const overlay = byId('resume-dialog');
  if (!overlay) return Promise.resolve();
  if (!byId('rs-list')) build(overlay);
  byId('rs-list').replaceChildren();
  count();
  overlay.hidden = false;
  byId('rs-since').focus();
  return load();
}

export function close() {
  const overlay = byId('resume-dialog');
  if (!overlay || overlay.hidden) return;
  state.seq++;
  overlay.hidden = true;
  focusWidgetSoon();
}

async function submit() {
  const ids = ticked();
  if (!ids.length) return;
  const args = { sinceHours: Number(byId('rs-since').value), layout: byId('rs-layout').value, ids };
  close();
  let plan;
  try {
    plan = await invoke('history_claude_plan', args);
  } catch (e) {
    toast(upperFirst(messageOf(e)), true);
    return;
  }
  const opened = await openTabs(plan && plan.tabs);
  resumeIn(opened);
  const skipped = skippedText(plan && plan.skipped);
  if (skipped) toast(skipped);
}
