// The window's side of what agents ask: the layout work the core forwards as `api` events
// (answered with api_reply), and the tag that shows which terminal an agent is driving. The
// core has already checked the agent's token, mode and approvals; these only do the work.

import { appWindow, invoke, shell, sleep } from '../env.js';
import { setFocus } from '../focus.js';
import { hooks } from '../hooks.js';
import { refreshSidebar, renderMeta } from '../meta.js';
import {
  activeTab, focusedPane, isVm, liveFocus, namePane, nameTab, panesOf, quietVm, tabs,
} from '../model.js';
import { label, tabTitle } from '../names.js';
import { nameForLogs } from '../pane.js';
import { withKey } from '../registry.js';
import { kNameLimit } from '../rename.js';
import { openTabs } from '../recent/open.js';
import { validSandbox } from '../sandbox-spec.js';
import { closePane, closeTab, newTab, selectTab } from '../sessions.js';
import { applyTheme, knownTheme } from '../themes.js';
import { addTerminal, split } from '../tiling.js';

export const kTagMs = 8000;
const kClientLimit = 60;
const VM_ID = /^[A-Za-z0-9-]{8,40}$/;
const NOT_STARTED = 'the terminal did not start (closed, or its shell failed to start)';
const VM_KEPT_NOTE = 'The VM is being snapshotted and stopped. reopen_session (see list_recent_sessions) resumes it where it was; close with delete_vm: true deletes it instead.';

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const cut = (text, n) => Array.from(text).slice(0, n).join('');

export const findTab = (session) => tabs().find((t) => t.id === Number(session)) || null;

export function findPane(terminal) {
  const id = Number(terminal);
  for (const tab of tabs()) {
    const pane = panesOf(tab).find((p) => p.ptyId !== null && p.ptyId === id);
    if (pane) return pane;
  }
  return null;
}

// The pane's terminal id once its shell started, or null when it died or 5 s passed.
export async function waitStarted(pane) {
  for (let i = 0; i < 100; i++) {
    if (pane.ptyId !== null && pane.ptyId !== undefined) return pane.ptyId;
    if (pane.dead) return null;
    await sleep(50);
  }
  return pane.ptyId !== null && pane.ptyId !== undefined ? pane.ptyId : null;
}

// "<client> <n>", n one more than the highest such name in the session.
export function agentName(tab, client) {
  const base = cut(String(client), kClientLimit);
  let most = 0;
  for (const pane of panesOf(tab)) {
    if (typeof pane.name !== 'string' || !pane.name.startsWith(base + ' ')) continue;
    const rest = pane.name.slice(base.length + 1);
    if (/^[0-9]+$/.test(rest)) most = Math.max(most, Number(rest));
  }
  return `${base} ${most + 1}`;
}

const hint = () => withKey('Agent Access', 'agents');

export function sandboxOnly(mode, tab) {
  if (mode === 'sandbox' && !tab.sandbox) throw new Error(`This agent may only change sandbox sessions (${hint()}).`);
}

function sessionObject(tab) {
  const focus = liveFocus(tab);
  return {
    session: tab.id,
    window: appWindow.label,
    name: tabTitle(tab),
    sandboxed: !!tab.sandbox,
    sandbox: tab.sandbox ? hooks.sandboxSummary(tab) : null,
    active: tab === activeTab(),
    terminals: panesOf(tab).map((pane) => {
      const t = {
        terminal: pane.ptyId, name: label(pane), cwd: pane.info.cwd || null,
        process: pane.info.process || null, focused: pane === focus,
      };
      if (pane.ptyId === null) t.note = 'not started yet: focus this session to start it';
      return t;
    }),
  };
}

// The folder a sandbox session starts in: a share's, the writable one first, where its home
// can't be used; else the window's focused terminal's.
function sandboxFolder(spec) {
  const share = spec.shares.find((s) => s.rw) || spec.shares[0];
  if (spec.kind === 'vm') return share ? share.path : null;
  if (spec.home !== 'write' && share) return share.path;
  const pane = focusedPane();
  return pane ? pane.info.cwd : null;
}

function sandboxFrom(value) {
  const given = isObject(value) ? value : {};
  if (given.kind === 'vm' && typeof given.id === 'string' && !VM_ID.test(given.id)) {
    throw new Error('"id" is not a Linux VM id (8 to 40 letters, digits or "-")');
  }
  const spec = validSandbox(given.kind === 'vm' || 'kind' in given ? given : { ...given, kind: 'light' });
  if (!spec) throw new Error('unknown sandbox kind (use "light" or "vm")');
  return spec;
}

async function started(pane) {
  const id = await waitStarted(pane);
  if (id === null) throw new Error(NOT_STARTED);
  return id;
}

export const apiHandlers = {
  list_sessions: () => tabs().map(sessionObject),

  create_session: async ({ name, cwd, sandbox }) => {
    const title = typeof name === 'string' && name ? name : null;
    let tab;
    if (sandbox !== undefined && sandbox !== null && sandbox !== false && sandbox !== 0 && sandbox !== '') {
      const spec = sandboxFrom(sandbox);
      tab = newTab(sandboxFolder(spec), spec, title);
    } else {
      let folder = typeof cwd === 'string' ? cwd : null;
      const current = activeTab();
      if (folder === null && current && !current.sandbox) {
        const pane = liveFocus(current);
        folder = pane ? pane.info.cwd : current.cwd;
      }
      tab = newTab(folder || null, null, title);
    }
    const terminal = await started(panesOf(tab)[0]);
    return { session: tab.id, terminal, window: appWindow.label, sandboxed: !!tab.sandbox };
  },

  create_terminal: async ({ session, terminal, direction = 'auto', name, keep_focus: keepFocus }, mode, client) => {
    const tab = findTab(session);
    if (!tab) throw new Error(`no session ${session}`);
    sandboxOnly(mode, tab);
    selectTab(tab);
    const before = liveFocus(tab);
    let base = null;
    if (terminal !== undefined && terminal !== null) {
      base = findPane(terminal);
      if (!base || base.tab !== tab) throw new Error(`no terminal ${terminal} in session ${session}`);
    }
    const had = new Set(panesOf(tab));
    if (!tab.root || (direction === 'auto' && !base)) await addTerminal(tab);
    else await split(base || liveFocus(tab), direction === 'down' ? 'col' : 'row');
    const fresh = panesOf(tab).find((p) => !had.has(p));
    if (!fresh) throw new Error('no room for another terminal in that session');
    if (typeof name === 'string' && name) namePane(fresh, cut(name, kNameLimit));
    else if (typeof client === 'string') namePane(fresh, agentName(tab, client));
    if (keepFocus && before && !before.dead && before !== fresh && activeTab() === tab) setFocus(before, true);
    refreshSidebar();
    return { session: tab.id, terminal: await started(fresh) };
  },

  rename: ({ session, terminal, name }, mode) => {
    const given = typeof name === 'string' && name ? cut(name, kNameLimit) : null;
    if (terminal !== undefined && terminal !== null) {
      const pane = findPane(terminal);
      if (!pane) throw new Error(`no terminal ${terminal}`);
      sandboxOnly(mode, pane.tab);
      namePane(pane, given);
      nameForLogs([pane]);
    } else {
      const tab = findTab(session);
      if (!tab) throw new Error(`no session ${session}`);
      sandboxOnly(mode, tab);
      nameTab(tab, given);
      nameForLogs(panesOf(tab));
    }
    refreshSidebar();
    renderMeta();
    return { ok: true };
  },

  focus: ({ session, terminal }) => {
    if (terminal !== undefined && terminal !== null) {
      const pane = findPane(terminal);
      if (!pane) throw new Error(`no terminal ${terminal}`);
      selectTab(pane.tab);
      setFocus(pane, true);
    } else {
      const tab = findTab(session);
      if (!tab) throw new Error(`no session ${session}`);
      selectTab(tab);
    }
    return { ok: true, window: appWindow.label };
  },

  close: async ({ session, terminal, delete_vm: deleteVm }, mode) => {
    let tab;
    if (terminal !== undefined && terminal !== null) {
      const pane = findPane(terminal);
      if (!pane) throw new Error(`no terminal ${terminal}`);
      sandboxOnly(mode, pane.tab);
      if (!isVm(pane.tab) || panesOf(pane.tab).length > 1) {
        closePane(pane);
        return { ok: true };
      }
      tab = pane.tab;
    } else {
      tab = findTab(session);
      if (!tab) throw new Error(`no session ${session}`);
      sandboxOnly(mode, tab);
    }
    if (!isVm(tab)) {
      closeTab(tab);
      return { ok: true };
    }
    const vm = tab.sandbox.id;
    tab.vmFate = deleteVm === true ? 'delete' : 'keep';
    quietVm(tab);
    closeTab(tab);
    if (tab.vmFate === 'delete') {
      await (tab.vmDone || Promise.resolve());
      return { ok: true, vm, vm_deleted: true };
    }
    return { ok: true, vm, vm_kept: true, note: VM_KEPT_NOTE };
  },

  focus_vm: ({ id }) => {
    const tab = tabs().find((t) => isVm(t) && t.sandbox.id === id);
    if (!tab) throw new Error('that VM is not open here');
    selectTab(tab);
    return {
      session: tab.id, window: appWindow.label, name: tabTitle(tab),
      terminals: panesOf(tab).map((p) => ({ terminal: p.ptyId, cwd: p.info.cwd || null })),
    };
  },

  open_tabs: async ({ tabs: states }, mode) => {
    const list = Array.isArray(states) ? states : [];
    if (mode === 'sandbox' && list.some((s) => !isObject(s) || !validSandbox(s.sandbox))) {
      throw new Error(`This agent may only open sandbox sessions (${hint()}).`);
    }
    return openTabs(list);
  },

  set_theme: ({ theme }) => {
    const text = typeof theme === 'string' ? theme : String(theme);
    const folded = text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
    const key = knownTheme(folded) ? knownTheme(folded) : knownTheme(text);
    if (!key) {
      const keys = Object.keys(window.OT_THEMES && typeof window.OT_THEMES === 'object' ? window.OT_THEMES : {});
      throw new Error(`unknown theme; try one of: ${keys.join(', ')}`);
    }
    applyTheme(key);
    return { theme: key };
  },
};

// One agent request: its handler's answer, or null for a method this page doesn't hold.
async function answerRequest(event) {
  const payload = (event && event.payload) || {};
  const { req, method, mode, client } = payload;
  const handler = Object.prototype.hasOwnProperty.call(apiHandlers, method) ? apiHandlers[method] : null;
  let reply;
  try {
    const result = handler ? await handler(isObject(payload.params) ? payload.params : {}, mode, client) : null;
    reply = { req, result: result === undefined ? null : result };
  } catch (e) {
    reply = { req, error: e && e.message ? e.message : String(e) };
  }
  invoke('api_reply', reply).catch(() => {});
}

const tagTimers = new Map();

// The pane an agent types into is outlined and tagged until 8 s after its last action.
export function showAgentActivity({ terminal, client, action } = {}) {
  const pane = findPane(terminal);
  if (!pane || !pane.el) return;
  pane.el.classList.add('agent-driving');
  const head = pane.el.querySelector('.pane-head');
  let tag = pane.el.querySelector('.agent-tag');
  if (!tag && head) {
    tag = document.createElement('span');
    tag.className = 'agent-tag';
    head.insertBefore(tag, pane.badge && pane.badge.parentNode === head ? pane.badge : null);
  }
  if (tag) {
    tag.textContent = `AGENT · ${client}`;
    tag.title = typeof action === 'string' ? action : '';
  }
  clearTimeout(tagTimers.get(pane));
  tagTimers.set(pane, setTimeout(() => {
    tagTimers.delete(pane);
    pane.el.classList.remove('agent-driving');
    const old = pane.el.querySelector('.agent-tag');
    if (old) old.remove();
  }, kTagMs));
}

export function wireAgentRequests() {
  shell.event.listen('api', answerRequest).catch(() => {});
  shell.event.listen('agent-activity', (event) => showAgentActivity((event && event.payload) || {})).catch(() => {});
}
