// Agent access in the window: approvals asked by the core (a new agent, or one action in ask
// mode) answered with api_reply, withdrawn ones closed or skipped, and the connected agents'
// chip with its announcements.

import { byId, invoke, shell } from '../env.js';
import { announce } from '../frame.js';
import { setFocus } from '../focus.js';
import { allPanes, activeTab } from '../model.js';
import { label, tabTitle } from '../names.js';
import { selectTab } from '../sessions.js';
import { withKey } from '../registry.js';
import { askChoice, cancelChoice } from './choice.js';
import { openAgents, showConnected } from './panel.js';
import { registry } from '../registry.js';
import { chipText, clientOptions, clientWarning, statusAnnouncement } from './text.js';

let connectedBefore = [];
// Approvals taken on, by req: one may arrive both as an event and from api_pending.
const taken = new Set();
let listening = Promise.resolve();

export function askClientApproval({ req, client, program, script, interpreter, defaultMode }) {
  return askChoice({
    title: `Let “${client}” control Ombrel Terminal?`,
    body: `It could open terminals, run commands as you and read their output. Everything it does is shown and logged. Change this any time in ${withKey('Agent Access', 'agents')}.`,
    detail: { label: 'Program asking', program: program || 'unknown', script: script || null, warn: clientWarning(!!interpreter, script) },
    options: clientOptions(!!interpreter, defaultMode),
    req,
  });
}

async function askAction(payload) {
  const pane = allPanes().find((p) => p.ptyId === payload.terminal);
  if (pane) {
    if (pane.tab !== activeTab()) selectTab(pane.tab);
    setFocus(pane, false);
  }
  const allow = await askChoice({
    title: `${payload.client} wants to act`,
    body: typeof payload.action === 'string' ? payload.action : '',
    detail: pane ? `In ${tabTitle(pane.tab)} › ${label(pane)}` : null,
    options: [{ label: 'Deny', value: false, deny: true }, { label: 'Allow', value: true, primary: true }],
    req: payload.req,
  });
  return { allow: allow === true };
}

async function approve(event) {
  const payload = (event && event.payload) || {};
  const req = payload.req;
  if (req != null) {
    if (taken.has(req)) return;
    taken.add(req);
  }
  let result = null;
  try {
    if (payload.kind === 'action') {
      result = await askAction(payload);
    } else {
      const mode = await askClientApproval(payload);
      result = mode ? { mode } : null;
    }
  } catch (e) { result = payload.kind === 'action' ? { allow: false } : null; }
  invoke('api_reply', { req, result }).catch(() => {});
}

export function showAgentsStatus(names) {
  const said = statusAnnouncement(connectedBefore, names);
  connectedBefore = names;
  if (said) announce(said);
  showConnected(names);
  const chip = byId('status-agents');
  if (!chip) return;
  chip.hidden = names.length === 0;
  chip.textContent = chipText(names);
  chip.title = 'Agents connected (click for Agent Access)';
}

// An approval sent while this page was still loading (or before a reload) reached nobody: once
// the listeners are in place and the terms gate is open (no agent gets in before), the core
// hands over what still waits on this window.
export async function fetchPendingApprovals() {
  try {
    await listening;
    const waiting = await invoke('api_pending');
    for (const payload of Array.isArray(waiting) ? waiting : []) approve({ payload });
  } catch (e) { /* no control API: nothing waits */ }
}

export function wireAgents() {
  const chip = byId('status-agents');
  if (chip) chip.addEventListener('click', () => { openAgents(); });
  const reg = registry();
  if (reg && typeof reg.implement === 'function') reg.implement({ agents: () => { openAgents(); } });
  listening = Promise.all([
    shell.event.listen('api-approve', approve),
    shell.event.listen('api-approve-cancel', (event) => {
      const req = event && event.payload && event.payload.req;
      if (req != null) cancelChoice(req);
    }),
  ]);
  shell.event.listen('agents-status', (event) => {
    const list = event && event.payload && Array.isArray(event.payload.connected) ? event.payload.connected : [];
    showAgentsStatus(list.filter((n) => typeof n === 'string'));
  }).catch(() => {});
}
