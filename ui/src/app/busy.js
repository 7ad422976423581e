// Questions before anything running is ended: closing a pane, a session or the window, and
// quitting, each asks first while programs still run in what it would end.

import { appWindow, invoke } from './env.js';
import { askConfirm, running } from './frame.js';
import { hooks } from './hooks.js';
import { hasTab, isVm, panesOf, quietVm, tabs } from './model.js';
import { closePane, closeTab, recordOnce } from './sessions.js';

// The programs still running in the panes' terminals, by name.
export async function busyNames(panes) {
  const ids = panes.filter((p) => p.ptyId !== null && !p.dead).map((p) => p.ptyId);
  if (!ids.length) return [];
  try {
    const names = await invoke('pty_busy', { ids });
    return Array.isArray(names) ? names.map(String) : [];
  } catch (e) {
    return [];
  }
}

const them = (names) => (names.length === 1 ? 'it' : 'them');

async function askBusy(names, title, end, ok) {
  if (!names.length) return true;
  return askConfirm({ title, body: `${running(names)} ${end} ${them(names)}.`, items: names, ok });
}

// Closing a pane by hand: a VM's terminal asks its own question, any other pane asks while
// programs run in it.
export async function requestClosePane(pane) {
  if (!pane || pane.dead) return;
  const tab = pane.tab;
  if (isVm(tab) && panesOf(tab).length > 1) {
    const yes = await askConfirm({
      title: 'Close this VM terminal?', body: 'Anything running in it inside the VM stops.', ok: 'Close Terminal',
    });
    if (!yes) return;
  } else if (isVm(tab)) {
    if (!(await hooks.askVmFate([tab]))) return;
  } else {
    const names = await busyNames([pane]);
    if (pane.dead) return;
    if (!(await askBusy(names, 'Close this pane?', 'Closing the pane will end', 'Close Pane'))) return;
  }
  closePane(pane, false);
}

export async function requestCloseTab(tab) {
  if (!tab || !hasTab(tab)) return;
  if (isVm(tab)) {
    if (!(await hooks.askVmFate([tab]))) return;
  } else {
    const names = await busyNames(panesOf(tab));
    if (!hasTab(tab)) return;
    if (!(await askBusy(names, 'Close this session?', 'Closing the session will end', 'Close Session'))) return;
  }
  closeTab(tab);
}

export async function requestCloseWindow() {
  const vms = tabs().filter(isVm);
  if (vms.length && !(await hooks.askVmFate(vms))) return;
  const names = await busyNames(tabs().flatMap(panesOf));
  if (!(await askBusy(names, 'Close this window?', 'Closing the window will end', 'Close Window'))) return;
  const leaving = [...tabs()];
  for (const tab of leaving) {
    recordOnce(tab);
    if (isVm(tab)) {
      quietVm(tab);
      hooks.vmSessionClosed(tab, leaving);
    }
  }
  appWindow.close().catch(() => {});
}

// Before quitting, asked by the core: a question only while any terminal is busy.
export async function confirmQuit() {
  let names = [];
  try { names = await invoke('pty_busy_all'); } catch (e) { names = []; }
  if (!Array.isArray(names)) names = [];
  if (names.length) {
    const yes = await askConfirm({
      title: 'Quit Ombrel Terminal?',
      body: `${running(names)} Quitting will end ${them(names)}. Your windows and tabs will be back next time.`,
      items: names,
      ok: 'Quit',
    });
    if (!yes) return;
  }
  invoke('quit_app').catch(() => {});
}
