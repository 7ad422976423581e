// The Agent Access self-test plan ("agents"), played against real clients the test script starts
// (python over the control socket). A Return sent as a dialog opens must be ignored. First
// client: a script that says hello while the page is still loading; "Sandbox only" is clicked
// and the agent shows in the chip and the panel. With the panel open, two more ask at once while the
// test holds Return on the real keyboard: the same name run as `python -c` (the interpreter
// warning, nothing primary; "Full control") and another agent (denied, so the core blocks it).
// Then a mode changed in the panel must keep that block.
// Without the control API the plan only checks that the panel says so.

import { byId, invoke, messageOf, sleep } from '../env.js';
import { runCommand } from '../registry.js';
import { checklist, toastText, waitFor } from './support.js';

const button = (label) => [...document.querySelectorAll('#choice-actions button')].find((b) => b.textContent === label);
const dialogShown = () => { const c = byId('choice'); return c && !c.hidden; };
const title = () => byId('choice-title').textContent;
const detail = () => byId('choice-detail').textContent;
const chipShows = (text) => waitFor(() => { const c = byId('status-agents'); return c && !c.hidden && c.textContent === text; }, 10000);

// Waits for a dialog on screen other than `after` (told apart by title and detail).
async function nextDialog(after, ms) {
  return waitFor(() => {
    if (!dialogShown()) return null;
    const now = `${title()}\n${detail()}`;
    return now !== after ? now : null;
  }, ms);
}

// Clicks `label` once the dialog is armed, after holding it `hold` ms (for the screenshot).
async function answer(label, hold) {
  await sleep(Math.max(hold || 0, 700));
  const b = button(label);
  if (b) b.click();
  return !!b;
}

async function absentPlan(expect) {
  runCommand('agents');
  expect('absent-told', await waitFor(() => toastText() === 'The control API is not running.', 5000));
  expect('absent-panel-hidden', byId('agents').hidden);
}

export async function smokeAgents() {
  const details = {};
  const { expect, done } = checklist(details, 'agentsFailed');
  try {
    let absent = false;
    await invoke('agents_get').catch(() => { absent = true; });
    details.apiAbsent = absent;
    if (absent) {
      await absentPlan(expect);
    } else {
      await playClients(expect);
    }
  } catch (e) {
    expect(`error: ${messageOf(e)}`, false);
  }
  const ok = done();
  await invoke('smoke_report', { report: JSON.stringify({ ok, agentsOk: ok, ...details }) });
}

async function playClients(expect) {
  // A synthetic Return the moment a dialog appears must be stopped: sent from an observer of the
  // dialog's `hidden` flag, so a slow timer on a loaded machine can't send it after the arming.
  // The first dialog may already be up when the plan starts; then the next one is used.
  let early = null;
  const watch = new MutationObserver(() => {
    if (early || !dialogShown()) return;
    early = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(early);
    early.stopped = early.defaultPrevented && dialogShown();
  });
  watch.observe(byId('choice'), { attributes: true, attributeFilter: ['hidden'] });

  // 1. The first client, asked before this page listened.
  const first = await nextDialog('', 30000);
  expect('dialog', !!first);
  if (!first) return;
  expect('title', title() === 'Let “smoke-agent” control Ombrel Terminal?');
  expect('script', /client\.py/.test(detail()) && /tied to this exact script/.test(detail()));
  expect('focus-on-deny', document.activeElement === button('Deny'));
  expect('sandbox-clicked', await answer('Sandbox only'));
  expect('closed', await waitFor(() => !dialogShown(), 2000));
  expect('chip', await chipShows('AGENT · smoke-agent'));
  // The test presses Return for step 2 from now on: the panel's close button, which the press
  // would click, gives the focus up the moment it takes it.
  const offClose = (e) => { if (e.target && e.target.id === 'ag-close') e.target.blur(); };
  document.addEventListener('focusin', offClose);
  runCommand('agents');
  const row = await waitFor(() => document.querySelector('#ag-clients .ag-row'), 5000);
  expect('panel-row', !!row && row.querySelector('select').value === 'sandbox');
  // A panel that opened by itself meanwhile, later in the page than the dialog: the dialog still
  // shows above it.
  const perms = window.OTPermissions;
  if (perms) perms.open({ auto: true });

  // 2. Two clients ask at once: one dialog at a time, each answered on its own. The test holds
  // Return down on the real keyboard as the first opens and lets go once it is armed, after a
  // screenshot that a loaded machine can take many seconds over.
  let released = false;
  const noteRelease = (e) => { if (e.isTrusted && e.key === 'Enter') released = true; };
  window.addEventListener('keyup', noteRelease, true);
  let seen = first;
  const answered = new Set();
  for (let i = 0; i < 2; i++) {
    const shown = await nextDialog(seen, 30000);
    expect(`queued-dialog-${i}`, !!shown);
    if (!shown) return;
    seen = shown;
    if (i === 0) {
      const box = byId('choice').querySelector('[role="alertdialog"]').getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + 8);
      expect('dialog-above-panels', !!top && !!top.closest('#choice') && !!perms && perms.isOpen());
      if (perms) perms.close();
      watch.disconnect();
      expect('early-return-stopped', !!early && early.stopped);
      expect('held-return-released', await waitFor(() => released, 30000));
      expect('held-return-ignored', dialogShown() && `${title()}\n${detail()}` === seen);
      window.removeEventListener('keyup', noteRelease, true);
      document.removeEventListener('focusin', offClose);
    }
    if (/queued-agent/.test(title())) {
      expect('queued-deny', await answer('Deny', 1500));
      answered.add('queued');
    } else {
      expect('warning', /this connection only/.test(detail()));
      expect('no-primary', !document.querySelector('#choice-actions .primary'));
      expect('full-clicked', await answer('Full control', 3000));
      answered.add('interpreter');
    }
  }
  expect('both-answered', answered.size === 2);
  expect('closed-after-queue', await waitFor(() => !dialogShown(), 2000));
  // Two connections of one name: the plural, the name once.
  expect('plural-chip', await chipShows('AGENTS · smoke-agent'));

  // 3. The panel, opened before the refusal was stored, changes the first agent's mode. The core
  // stores the refusal on the agent's connection once the answer reaches it.
  const blockedNow = async () => Object.keys(((await invoke('agents_get')).settings || {}).blocked || {})
    .some((k) => k.startsWith('queued-agent|'));
  let stored = false;
  for (let end = Date.now() + 5000; !stored && Date.now() < end; await sleep(100)) stored = await blockedNow();
  expect('block-stored', stored);
  const select = document.querySelector('#ag-clients .ag-row select');
  expect('panel-still-open', !!select && !byId('agents').hidden);
  if (!select) return;
  select.value = 'ask';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  // The edit is saved once the core answers; poll the policy as the core holds it.
  let policy = {};
  for (let end = Date.now() + 5000; Date.now() < end; await sleep(100)) {
    policy = (await invoke('agents_get')).settings || {};
    if (Object.values(policy.clients || {}).some((c) => c.mode === 'ask')) break;
  }
  const clients = Object.values(policy.clients || {});
  expect('mode-edited', clients.length === 1 && clients[0].mode === 'ask');
  expect('block-survives', Object.keys(policy.blocked || {}).some((k) => k.startsWith('queued-agent|')));
}
