// Linux VM sessions in the window: the keep-or-delete question before they close, what becomes
// of a VM once its session has left (suspended, or deleted when the person chose so), ending one
// pane's shell inside the guest, and the VM states the core reports.

import { invoke, messageOf, shell } from '../env.js';
import { toast } from '../frame.js';
import { renderMeta } from '../meta.js';
import { isVm, tabs } from '../model.js';
import { tabTitle } from '../names.js';
import { askChoice } from '../agents/choice.js';
import { noteVmState } from '../sandbox-spec.js';
import { askVmText } from './text.js';

// "keep", "delete", or null when the person cancelled.
export function askVm(n) {
  const text = askVmText(n);
  return askChoice({
    title: text.title,
    body: text.body,
    options: [
      { label: 'Cancel', value: null, deny: true },
      { label: text.del, value: 'delete', danger: true },
      { label: text.keep, value: 'keep', primary: true, title: text.hint },
    ],
  });
}

// One question for the VM sessions about to close; the answer becomes each one's fate.
export async function askVmFate(list) {
  const answer = await askVm(list.length);
  if (answer !== 'keep' && answer !== 'delete') return false;
  for (const tab of list) tab.vmFate = answer;
  return true;
}

// After a VM session left the window (or leaves with others, `leaving`): its VM is suspended, or
// deleted when that was chosen; once per session, and never while another session still uses it.
export function vmGone(tab, leaving) {
  if (!isVm(tab)) return Promise.resolve();
  if (tab.vmDone) return tab.vmDone;
  const id = tab.sandbox.id;
  const going = Array.isArray(leaving) ? leaving : [];
  const sameVm = (other) => other !== tab && isVm(other) && other.sandbox.id === id;
  if (tabs().some((other) => sameVm(other) && !going.includes(other))) return Promise.resolve();
  // Sessions leaving together that share one VM suspend or delete it once.
  const twin = going.find((other) => sameVm(other) && other.vmDone);
  if (twin) {
    tab.vmDone = twin.vmDone;
    return tab.vmDone;
  }
  const deleting = tab.vmFate === 'delete';
  const call = deleting ? invoke('vm_delete', { id }) : invoke('vm_suspend', { id });
  tab.vmDone = call.then(() => null, (e) => {
    toast(`Linux VM: ${messageOf(e)}`, true);
    return null;
  });
  if (!deleting && !tab.vmQuiet) {
    const title = tab.closedTitle || tabTitle(tab);
    toast(`“${title}” closed. Its VM was kept: reopen it from Recent to resume where it was.`);
  }
  return tab.vmDone;
}

// A VM pane closed by hand ends its shell inside the guest; the outcome doesn't matter.
export function vmEndTerminal(pane) {
  if (!pane || !isVm(pane.tab) || !pane.vmKey) return;
  invoke('vm_end_terminal', { id: pane.tab.sandbox.id, key: pane.vmKey }).catch(() => {});
}

function onVmState(event) {
  const status = event && event.payload;
  if (!status || typeof status !== 'object' || typeof status.id !== 'string') return;
  noteVmState(status.id, status.state);
  if (status.state === 'error' && typeof status.error === 'string' && status.error) {
    toast(`Linux VM: ${status.error}`, true);
  }
  renderMeta();
}

export function wireVmState() {
  shell.event.listen('vm-state', onVmState).catch(() => {});
}
