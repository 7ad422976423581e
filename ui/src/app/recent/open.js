// Opening sessions from tab snapshots (a reopened closed session, the last set, resumed Claude
// conversations and the agents' open_tabs), then asking the core to type each terminal's
// resume command.

import { appWindow, invoke, messageOf } from '../env.js';
import { toast } from '../frame.js';
import { render } from '../layout.js';
import { activeTab, addTab, hasTab, panesOf, zoomOn } from '../model.js';
import { tabTitle } from '../names.js';
import { start } from '../pane.js';
import { tabFromState } from '../store/restore.js';

export const kMaxOpen = 50;

// One session joins the window, shown and unzoomed so that every pane has room to start its
// shell; the zoom comes back once they all have.
async function openOne(snap) {
  let tab;
  try {
    tab = tabFromState(snap);
  } catch (e) {
    tab = null;
  }
  if (!tab) return null;
  const zoomed = tab.zoomed;
  zoomOn(tab, null);
  addTab(tab);
  render();
  await Promise.all(panesOf(tab).map((pane) => start(pane)));
  if (zoomed && !zoomed.dead && hasTab(tab)) {
    zoomOn(tab, zoomed);
    if (activeTab() === tab) render();
  }
  return tab;
}

// The sessions opened, one after another; for each, its terminals with the conversation each
// is to resume, which the panes then forget.
export async function openTabs(snaps) {
  const opened = [];
  for (const snap of (Array.isArray(snaps) ? snaps : []).slice(0, kMaxOpen)) {
    const tab = await openOne(snap);
    if (!tab) continue;
    const terminals = panesOf(tab).map((pane) => {
      const entry = { terminal: pane.ptyId, cwd: pane.info.cwd || null, resume: pane.resume || null };
      pane.resume = null;
      return entry;
    });
    opened.push({ session: tab.id, window: appWindow.label, name: tabTitle(tab), terminals });
  }
  return opened;
}

// Every opened terminal that carries a conversation gets its resume command typed by the core.
export function resumeIn(opened) {
  for (const session of opened) {
    for (const t of session.terminals) {
      if (!t.resume || t.terminal === null || t.terminal === undefined) continue;
      invoke('history_resume_in', { id: t.terminal, conversation: t.resume })
        .catch((e) => toast(messageOf(e), true));
    }
  }
}
