// The Resume Claude self-test plan ("resume"): the core starts with two Claude Code
// conversations remembered from closed terminals (the test's fixtures) and a stand-in claude;
// the person's path through the Recent panel and the dialog opens one tiled session whose
// terminals run the stand-in with --resume and each conversation's id.

import { byId, invoke, messageOf, sleep } from '../env.js';
import { activeTab, panesOf } from '../model.js';
import { checklist, shellUp, shows, waitFor } from './support.js';

export async function smokeResume() {
  const details = {};
  const { expect, done } = checklist(details, 'resumeFailed');
  try {
    await sleep(1200);
    const button = await waitFor(() => { const b = byId('recent-claude'); return b && !b.disabled ? b : null; }, 10000);
    expect('panel', !!button && !byId('recent').hidden);
    if (button) {
      button.click();
      const boxes = await waitFor(() => {
        const all = [...document.querySelectorAll('#rs-list input[type=checkbox]')];
        return all.length >= 2 ? all : null;
      }, 10000);
      expect('listed', !!boxes && boxes.every((b) => b.checked));
      const go = byId('rs-go');
      expect('count', go.textContent === 'Resume 2' && !go.disabled);
      const ids = (boxes || []).map((b) => b.value);
      const before = activeTab();
      go.click();
      const tab = await waitFor(() => (activeTab() !== before && panesOf(activeTab()).length === 2 ? activeTab() : null), 15000);
      expect('tiled', !!tab && tab.name === 'Claude (resumed)' && tab.root.type === 'split' && tab.root.dir === 'row');
      expect('dialog-closed', byId('resume-dialog').hidden);
      if (tab) {
        const panes = panesOf(tab);
        expect('shells', (await Promise.all(panes.map((p) => shellUp(p)))).every(Boolean));
        // Each terminal runs the stand-in with the id of the conversation planned for it.
        for (const id of ids) {
          expect(`resumed ${id}`, await waitFor(() => panes.some((p) => shows(p, `STANDIN_ARGS --resume ${id}`)), 20000));
        }
      }
    }
  } catch (e) {
    expect(`error: ${messageOf(e)}`, false);
  }
  const ok = done();
  await invoke('smoke_report', { report: JSON.stringify({ ok, resumeOk: ok, ...details }) });
}
