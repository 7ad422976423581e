// The checkpoints of a Linux VM session, in the sandbox dialog while it edits one: the list with
// Roll back on each, and saving a new one under a name the core will take. The dialog shows it
// and is told when a roll back means it should close.

import { byId, invoke, messageOf } from '../env.js';
import { askConfirm, toast } from '../frame.js';
import { checkpointName } from './text.js';
import { platformText } from '../../shared/platform.js';

const cp = { tab: null, wired: false, seq: 0, rolledBack: () => {} };

const whenText = (when) => (Number.isFinite(when) ? new Date(when).toLocaleString() : '');

async function rollBack(tab, name) {
  const yes = await askConfirm({
    title: `Roll back to “${name}”?`,
    body: platformText('vm.rollBackBody'),
    ok: 'Roll Back',
  });
  if (!yes) return;
  try {
    await invoke('vm_rollback', { id: tab.sandbox.id, name });
  } catch (e) {
    toast(messageOf(e), true);
    return;
  }
  toast(`Rolled back to “${name}”. Terminals reconnect in a moment.`);
  cp.rolledBack();
}

function row(tab, item) {
  const li = document.createElement('li');
  li.className = 'sb-cp';
  const name = document.createElement('span');
  name.className = 'sb-cp-name';
  name.textContent = item.name;
  const when = document.createElement('span');
  when.className = 'sb-cp-when';
  when.textContent = whenText(item.when);
  const back = document.createElement('button');
  back.type = 'button';
  back.className = 'btn';
  back.textContent = 'Roll back';
  back.setAttribute('aria-label', `Roll back to ${item.name}`);
  back.addEventListener('click', () => { rollBack(tab, item.name); });
  li.append(name, when, back);
  return li;
}

// The list as the core has it now; a failure counts as no checkpoints.
export async function loadCheckpoints() {
  const tab = cp.tab;
  if (!tab) return;
  const seq = ++cp.seq;
  let list;
  try {
    list = await invoke('vm_checkpoints', { id: tab.sandbox.id });
  } catch (e) {
    list = [];
  }
  if (seq !== cp.seq || cp.tab !== tab) return;
  const items = (Array.isArray(list) ? list : []).filter((c) => c && typeof c.name === 'string');
  const box = byId('sb-cp-list');
  if (!items.length) {
    const li = document.createElement('li');
    li.className = 'sb-cp-empty';
    li.textContent = 'No checkpoints yet.';
    box.replaceChildren(li);
    return;
  }
  box.replaceChildren(...items.map((item) => row(tab, item)));
}

export async function saveCheckpoint() {
  const tab = cp.tab;
  const button = byId('sb-cp-save');
  if (!tab || button.disabled) return;
  const field = byId('sb-cp-name');
  const name = checkpointName(field.value);
  button.disabled = true;
  button.textContent = 'Saving…';
  try {
    await invoke('vm_checkpoint', { id: tab.sandbox.id, name });
    toast(`Checkpoint “${name}” saved.`);
    field.value = '';
    loadCheckpoints();
  } catch (e) {
    toast(messageOf(e), true);
  } finally {
    button.disabled = false;
    button.textContent = 'Save checkpoint';
  }
}

// Shown for a VM session being edited, hidden for anything else (null); rolledBack runs once a
// roll back went through.
export function showCheckpoints(tab, rolledBack) {
  const section = byId('sb-checkpoints');
  if (!section) return;
  if (!cp.wired) {
    cp.wired = true;
    byId('sb-cp-save').addEventListener('click', () => { saveCheckpoint(); });
    byId('sb-cp-name').addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      // Return here saves a checkpoint, never submits the dialog.
      e.preventDefault();
      saveCheckpoint();
    });
  }
  cp.tab = tab;
  if (typeof rolledBack === 'function') cp.rolledBack = rolledBack;
  section.hidden = !tab;
  if (!tab) {
    cp.seq++;
    byId('sb-cp-list').replaceChildren();
    return;
  }
  byId('sb-cp-name').value = '';
  loadCheckpoints();
}
