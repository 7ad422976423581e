// The MCP self-test plan ("mcp"): a real MCP client (the test's node script) drives this window
// through `--mcp`. The plan only waits for the client's last step, a session named "mcp-done",
// and reports what the window shows of the session the client worked in.

import { invoke, messageOf } from '../env.js';
import { panesOf, tabs } from '../model.js';
import { checklist, waitFor } from './support.js';

const named = (name) => tabs().find((t) => t.name === name) || null;

export async function smokeMcp() {
  const details = {};
  const { expect, done } = checklist(details, 'mcpFailed');
  try {
    const worked = await waitFor(() => named('mcp-e2e'), 90000);
    expect('session', !!worked);
    if (worked) {
      const tagged = await waitFor(() => panesOf(worked).some((p) => p.el && p.el.querySelector('.agent-tag')), 20000);
      expect('agent-tag', !!tagged);
    }
    expect('client-done', !!(await waitFor(() => named('mcp-done'), 60000)));
  } catch (e) {
    expect(`error: ${messageOf(e)}`, false);
  }
  const ok = done();
  await invoke('smoke_report', { report: JSON.stringify({ ok, mcpOk: ok, ...details }) });
}
