// The Agent Access panel #agents: access on or off, the default mode, build tools, approved
// and blocked agents, the command that connects an MCP client, and disconnecting everyone.
// Each edit reads the policy again first and changes only what the person changed, so an
// approval or a block the core stored while the panel was open is never overwritten.

import { byId, invoke, messageOf } from '../env.js';
import { toast } from '../frame.js';
import { shortcutOf } from '../registry.js';
import { focusWidgetSoon } from '../keyboard.js';
import { platformText } from '../../shared/platform.js';

const MODES = [['full', 'Full control'], ['sandbox', 'Sandbox sessions only'], ['ask', 'Ask each time']];

const el = (tag, props = {}, ...children) => {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
};

function modeSelect(value, label) {
  const select = el('select', { className: 'ag-mode' });
  if (label) select.setAttribute('aria-label', label);
  for (const [mode, text] of MODES) select.append(el('option', { value: mode, textContent: text }));
  select.value = value;
  return select;
}

function markup(panel) {
  if (panel.firstChild) return;
  const bold = (text) => el('b', { textContent: text });
  panel.append(el('div', { className: 'dialog agents-dialog', role: 'dialog' },
    el('div', { className: 'ag-head' }, el('h2', { textContent: 'Agent access' }),
      el('button', { type: 'button', id: 'ag-close', className: 'ag-close', textContent: '×', ariaLabel: 'Close' })),
    el('label', { className: 'ag-line' }, el('input', { type: 'checkbox', id: 'ag-enabled' }),
      bold('Allow agents to control Ombrel Terminal'),
      ' (KELD, Claude Code and other MCP clients). Turning this off disconnects them all.'),
    el('label', { className: 'ag-line' }, 'New agents start with ', modeSelect('full')),
    el('label', { className: 'ag-line' }, el('input', { type: 'checkbox', id: 'ag-hosts' }), 'Let ',
      bold('test runners and build tools'),
      ` ask for access (${platformText('agents.hostsExamples')}). Off: they're refused without a popup.`),
    el('p', { textContent: 'Full control: anything you can do. Sandbox sessions only: may type and run only in sandbox sessions, and may only create sandbox sessions. Ask each time: every command needs your click. You still approve each new agent the first time it connects.' }),
    el('h3', { textContent: 'Approved agents' }), el('div', { id: 'ag-clients', className: 'ag-list' }),
    el('p', { id: 'ag-connected' }),
    el('h3', { textContent: 'Blocked agents' }),
    el('p', { textContent: 'Agents you denied. They\'re refused without asking until you unblock them.' }),
    el('div', { id: 'ag-blocked', className: 'ag-list' }),
    el('h3', { textContent: 'Connect an agent' }),
    el('p', { textContent: 'Ombrel Terminal is an MCP server. Add it to Claude Code (or give KELD the same command):' }),
    el('div', { className: 'ag-cmd-row' }, el('code', { id: 'ag-cmd' }),
      el('button', { type: 'button', id: 'ag-copy', className: 'btn', textContent: 'Copy' })),
    el('div', { className: 'dialog-actions' },
      el('button', { type: 'button', id: 'ag-kill', className: 'btn danger', textContent: 'Disconnect all agents now' }))));
  panel.querySelector('.ag-line select').id = 'ag-default';
  byId('ag-close').setAttribute('aria-label', 'Close');
  byId('ag-close').addEventListener('click', closeAgents);
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); closeAgents(); }
    e.stopPropagation();
  });
  byId('ag-enabled').addEventListener('change', (e) => {
    const on = e.target.checked;
    edit((s) => { s.enabled = on; }).then((ok) => {
      if (ok && !on) toast('Agent access switched off. Every agent was disconnected.');
    });
  });
  byId('ag-default').addEventListener('change', (e) => { const mode = e.target.value; edit((s) => { s.defaultMode = mode; }); });
  byId('ag-hosts').addEventListener('change', (e) => { const on = e.target.checked; edit((s) => { s.allowCodeHosts = on; }); });
  byId('ag-kill').addEventListener('click', async () => {
    await invoke('agents_disconnect').catch(() => {});
    toast('All agents disconnected.');
    openAgents();
  });
  byId('ag-copy').addEventListener('click', copyCommand);
}

// The core refuses an edit of a copy older than its policy with this sentence.
const CHANGED = 'Agent Access changed while you were editing it';
const EDIT_TRIES = 3;

// Applies one change to the policy as the core holds it now, and stores the result. The copy's
// revision goes along, so an agent approved or blocked in between is never overwritten: the core
// refuses, and the change is applied again to a fresh copy.
async function edit(change) {
  for (let tries = 1; ; tries++) {
    let fresh;
    try {
      fresh = await invoke('agents_get');
    } catch (e) {
      toast('The control API is not running.', true);
      return false;
    }
    const settings = fresh.settings;
    change(settings);
    const saved = await saveAgents(settings, fresh.revision, tries < EDIT_TRIES);
    if (saved !== 'changed') return saved;
  }
}

// true when stored; false (told in a toast) when not; 'changed' when the copy was out of date
// and `retry` asks to be told rather than to show it.
export async function saveAgents(settings, revision, retry) {
  try {
    await invoke('agents_set', revision == null ? { settings } : { settings, revision });
    return true;
  } catch (e) {
    const message = messageOf(e);
    if (retry && message.startsWith(CHANGED)) return 'changed';
    toast(message, true);
    return false;
  }
}

async function copyCommand() {
  const text = byId('ag-cmd').textContent;
  try {
    await invoke('clipboard_write', { text });
    toast('Copied. Paste it into a terminal to add Ombrel to Claude Code.');
  } catch (e) {
    const range = document.createRange();
    range.selectNodeContents(byId('ag-cmd'));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    const keys = shortcutOf('copy');
    toast(keys ? `Selected. Press ${keys} to copy.` : 'Selected. Copy it from the Edit menu.');
  }
}

function programLine(program) {
  // Marked left to right, so a path cut at its left end keeps its leading "/".
  return el('div', { className: 'ag-program', dir: 'ltr', textContent: `\u200e${program}` });
}

function clientRows(clients) {
  const list = byId('ag-clients');
  list.textContent = '';
  const keys = Object.keys(clients);
  if (!keys.length) { list.append(el('div', { className: 'ag-empty', textContent: 'No agent has asked for access yet.' })); return; }
  for (const key of keys) {
    const entry = clients[key];
    const select = modeSelect(entry.mode, `Access for ${entry.name}`);
    select.addEventListener('change', () => {
      const mode = select.value;
      edit((s) => { if (s.clients[key]) s.clients[key].mode = mode; });
    });
    const remove = el('button', { type: 'button', className: 'btn', textContent: 'Remove' });
    const row = el('div', { className: 'ag-row' },
      el('div', { className: 'ag-who' }, el('b', { textContent: entry.name }), programLine(entry.program)), select, remove);
    remove.addEventListener('click', async () => {
      if (await edit((s) => { delete s.clients[key]; })) row.remove();
    });
    list.append(row);
  }
}

function blockedRows(blocked) {
  const list = byId('ag-blocked');
  list.textContent = '';
  const nothing = () => el('div', { className: 'ag-empty', textContent: 'Nothing blocked.' });
  const keys = Object.keys(blocked);
  if (!keys.length) { list.append(nothing()); return; }
  for (const key of keys) {
    const entry = blocked[key];
    const when = entry.when ? new Date(entry.when).toLocaleString() : '';
    const unblock = el('button', { type: 'button', className: 'btn', textContent: 'Unblock' });
    const row = el('div', { className: 'ag-row' },
      el('div', { className: 'ag-who' }, el('b', { textContent: entry.name }), programLine(entry.program),
        el('div', { className: 'ag-when', textContent: when })), unblock);
    unblock.addEventListener('click', async () => {
      if (!(await edit((s) => { delete s.blocked[key]; }))) return;
      row.remove();
      if (!list.querySelector('.ag-row')) list.append(nothing());
    });
    list.append(row);
  }
}

// The panel's line of connected agents; the core's agents-status keeps it current while shown.
export function showConnected(connected) {
  const line = byId('ag-connected');
  if (!line) return;
  const names = [...new Set(connected)];
  line.textContent = names.length ? `Connected now: ${names.join(', ')}` : 'No agent is connected right now.';
}

export async function openAgents() {
  let answer;
  try {
    answer = await invoke('agents_get');
  } catch (e) {
    toast('The control API is not running.', true);
    return;
  }
  const panel = byId('agents');
  if (!panel) return;
  markup(panel);
  const settings = answer.settings || {};
  panel.hidden = false;
  byId('ag-enabled').checked = !!settings.enabled;
  byId('ag-default').value = settings.defaultMode || 'full';
  byId('ag-hosts').checked = !!settings.allowCodeHosts;
  byId('ag-cmd').textContent = `claude mcp add ombrel -- "${answer.mcp || ''}" --mcp`;
  showConnected(answer.connected || []);
  clientRows(settings.clients || {});
  blockedRows(settings.blocked || {});
  byId('ag-close').focus();
}

export function closeAgents() {
  const panel = byId('agents');
  if (panel) panel.hidden = true;
  focusWidgetSoon();
}
