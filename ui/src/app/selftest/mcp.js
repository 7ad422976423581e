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
      const tag = await waitFor(() => {
        const pane = panesOf(worked).find((p) => p.el && p.el.querySelector('.agent-tag'));
        return pane ? pane.el.querySelector('.agent-tag') : null;
      }, 20000);
      expect('agent-tag', !!tag);
      if (tag) {
        const style = getComputedStyle(tag);
        details.agentTag = { text: tag.textContent, bg: style.backgroundColor, height: tag.getBoundingClientRect().height, font: style.fontSize };
        expect('agent-tag-text', tag.textContent === 'AGENT · e2e-harness');
        expect('agent-tag-colour', style.backgroundColor === 'rgb(180, 140, 255)');
        expect('agent-tag-size', Math.round(tag.getBoundingClientRect().height) === 18 && style.fontSize === '9.5px');
        expect('agent-driving', tag.closest('.pane').classList.contains('agent-driving'));
      }
    }
    expect('client-done', !!(await waitFor(() => named('mcp-done'), 60000)));
  } catch (e) {
    expect(`error: ${messageOf(e)}`, false);
  }
  const ok = done();
  await invoke('smoke_report', { report: JSON.stringify({ ok, mcpOk: ok, ...details }) });
}
