// Recent's side of the window: closes recorded with the core, the panel refreshed when Recent
// changes, the commands of the Sessions menu, and the core's request to show a VM's session.

import { invoke, shell } from '../env.js';
import { hooks, sessions } from '../hooks.js';
import { registry } from '../registry.js';
import { tabTitle } from '../names.js';
import { paneSnap, tabSnap } from '../store/snapshot.js';
import { openDialog } from './dialog.js';
import {
  layoutSaved, refresh, reopen, reopenNewest, setDialogOpener, showAll, switchTo, tabOfVm, toggle,
} from './panel.js';

// A closed session goes to Recent once its panes' text is saved, so reopening brings it back.
async function recordRecent(tab, saved) {
  const snap = tabSnap(tab);
  snap.title = tabTitle(tab);
  try {
    await saved;
  } catch (e) { /* the session is kept without its text */ }
  invoke('history_closed', { tab: snap }).catch(() => {});
}

// A single terminal closing is kept only for its Claude Code conversations; the core decides.
function terminalClosed(tab, pane) {
  invoke('history_terminal_closed', { session: tabTitle(tab), sandbox: tab.sandbox || null, pane: paneSnap(pane) })
    .catch(() => {});
}

export function wireRecent() {
  setDialogOpener(openDialog);
  Object.assign(hooks, { recordRecent, terminalClosed, sessionSaved: layoutSaved });
  Object.assign(sessions, { refreshRecent: refresh });
  shell.event.listen('history-changed', () => { refresh(); }).catch(() => {});
  shell.event.listen('focus-vm', (event) => {
    const id = event && event.payload && event.payload.id;
    const tab = typeof id === 'string' ? tabOfVm(id) : null;
    if (tab) switchTo(tab);
  }).catch(() => {});
  const reg = registry();
  if (!reg || typeof reg.implement !== 'function') return;
  reg.implement({
    reopenClosed: () => { reopenNewest(); },
    reopenLast: () => { reopen('last'); },
    recent: () => toggle(),
    recentAll: () => showAll(),
    resumeClaude: () => { openDialog(); },
  });
}
