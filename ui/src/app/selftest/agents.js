// The Agent Access self-test plan ("agents"): a real client (the test's python script) says
// hello over the control socket; the approval dialog must ignore an early Return, then the plan
// clicks "Sandbox only", sees the chip, and finds the agent in the panel and in agents.json.

import { byId, invoke, messageOf, sleep } from '../env.js';
import { runCommand } from '../registry.js';
import { checklist, waitFor } from './support.js';

const button = (label) => [...document.querySelectorAll('#choice-actions button')].find((b) => b.textContent === label);

export async function smokeAgents() {
  const details = {};
  const { expect, done } = checklist(details, 'agentsFailed');
  try {
    const shown = await waitFor(() => { const c = byId('choice'); return c && !c.hidden ? c : null; }, 30000);
    expect('dialog', !!shown);
    if (shown) {
      expect('title', byId('choice-title').textContent === 'Let “smoke-agent” control Ombrel Terminal?');
      expect('script', /client\.py/.test(byId('choice-detail').textContent));
      const early = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(early);
      expect('early-return-stopped', early.defaultPrevented && !byId('choice').hidden);
      await sleep(700);
      const sandbox = button('Sandbox only');
      expect('buttons', !!sandbox);
      if (sandbox) sandbox.click();
      expect('closed', await waitFor(() => byId('choice').hidden, 2000));
      const chip = await waitFor(() => { const c = byId('status-agents'); return c && !c.hidden ? c : null; }, 10000);
      expect('chip', !!chip && chip.textContent === 'AGENT · smoke-agent');
      runCommand('agents');
      const row = await waitFor(() => document.querySelector('#ag-clients .ag-row'), 5000);
      expect('panel-row', !!row && row.querySelector('select').value === 'sandbox');
    }
  } catch (e) {
    expect(`error: ${messageOf(e)}`, false);
  }
  const ok = done();
  await invoke('smoke_report', { report: JSON.stringify({ ok, agentsOk: ok, ...details }) });
}
