// Self-test of Recent over the real core: a plain session of two terminals closes, shows up in
// history_list and in the sidebar's Recent list, and reopens from its row with its id, layout
// and text.

import { byId, invoke, messageOf, sleep } from '../env.js';
import { activeTab, hasTab, panesOf, tabs } from '../model.js';
import { closeTab, newTab } from '../sessions.js';
import { split } from '../tiling.js';
import { checklist, shellUp, shows, typeInto, waitFor } from './support.js';

const kName = 'Recent smoke';

const rowOf = (name) => [...document.querySelectorAll('#recent-list .recent-row')]
  .find((row) => row.querySelector('.recent-name') && row.querySelector('.recent-name').textContent === name);

export async function smokeRecent(details) {
  const { expect, done } = checklist(details, 'historyFailed');
  let reopened = null;
  try {
    const tab = newTab(null, null, kName);
    const first = tab.focus;
    expect('shell', await shellUp(first));
    await split(first, 'row');
    const second = panesOf(tab).find((p) => p !== first);
    expect('split', !!second && (await shellUp(second)));
    await typeInto(first, "printf 'OT_RECENT_%s\\n' MARK ONE TWO\r");
    expect('printed', await waitFor(() => shows(first, 'OT_RECENT_TWO'), 15000));
    const uid = tab.uid;
    closeTab(tab);

    // The core has it, and so does the panel once history-changed brought the new listing.
    let entry = null;
    for (const end = Date.now() + 10000; !entry && Date.now() < end;) {
      const answer = await invoke('history_list', {}).catch(() => null);
      const closed = answer && Array.isArray(answer.closed) ? answer.closed : [];
      entry = closed.find((e) => e && e.name === kName) || null;
      if (!entry) await sleep(200);
    }
    expect('listed', !!entry && entry.reopenable === true && Array.isArray(entry.terminals) && entry.terminals.length === 2);
    const row = await waitFor(() => rowOf(kName), 10000);
    expect('row', !!row && !byId('recent').hidden);
    if (!row) return done();

    row.querySelector('.recent-open').click();
    reopened = await waitFor(() => tabs().find((t) => t.uid === uid) || null, 15000);
    expect('reopened', !!reopened && activeTab() === reopened);
    if (!reopened) return done();
    const panes = panesOf(reopened);
    expect('layout', panes.length === 2 && reopened.root.type === 'split' && reopened.root.dir === 'row');
    expect('shells', (await Promise.all(panes.map((p) => shellUp(p)))).every(Boolean));
    expect('text', await waitFor(() => shows(panes[0], 'OT_RECENT_MARK'), 10000));
    // Taking it removed it from Recent.
    const after = await invoke('history_list', {});
    expect('taken', !(after && Array.isArray(after.closed) && after.closed.some((e) => e && e.id === entry.id)));
  } catch (e) {
    expect(`error: ${messageOf(e)}`, false);
  } finally {
    if (reopened && hasTab(reopened)) closeTab(reopened);
  }
  return done();
}
