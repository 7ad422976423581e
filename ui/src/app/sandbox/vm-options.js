// Options › Linux VMs: every VM on this machine with its size, last use, state and checkpoints,
// and Delete for those no session holds. Reloaded every 3 s while shown, redrawn only when the
// core's answer changed.

import { el } from '../../shared/dom.js';
import { platformText } from '../../shared/platform.js';
import { invoke, messageOf } from '../env.js';
import { askConfirm, toast } from '../frame.js';
import { vmLine, vmName, vmPill } from './text.js';

export const kVmReloadMs = 3000;

export function vmOptions(root) {
  const list = el('ul', { class: 'vm-list', id: 'vm-list' });
  const warn = el('p', { class: 'vm-warn', id: 'vm-warn', role: 'alert', hidden: true });
  root.replaceChildren(list, warn, el('p', { class: 'opt-note vm-note' }, platformText('vm.note')));
  const view = { shown: null, alive: true, listFailed: false };

  const say = (text) => {
    warn.textContent = text;
    warn.hidden = !text;
  };

  async function remove(vm) {
    const name = vmName(vm);
    if (vm.open) {
      say(`“${name}” is open in a session. Close that session first (choose Keep VM), then delete it here.`);
      return;
    }
    const yes = await askConfirm({
      title: `Delete “${name}”?`,
      body: platformText('vm.deleteBody'),
      ok: 'Delete VM',
    });
    if (!yes) return;
    try {
      await invoke('vm_delete', { id: vm.id, ifUnused: true });
      toast(`“${name}” deleted.`);
    } catch (e) {
      say(messageOf(e));
    }
    load();
  }

  function row(vm) {
    const li = el('li', { class: 'vm-row' });
    const text = el('div', { class: 'vm-text' });
    text.append(el('div', { class: 'vm-name' }, vmName(vm)), el('div', { class: 'vm-line' }, vmLine(vm, Date.now())),
      el('div', { class: 'vm-hint' }, `VM ${vm.id}`));
    const pill = vmPill(vm);
    const del = el('button', { type: 'button', class: 'btn', 'aria-label': `Delete ${vmName(vm)}` }, 'Delete');
    del.addEventListener('click', () => { remove(vm); });
    li.append(text, el('span', { class: `vm-pill${pill.good ? ' good' : ''}` }, pill.text), del);
    return li;
  }

  function draw(vms) {
    if (!vms.length) {
      list.replaceChildren(el('li', { class: 'vm-empty' }, platformText('vm.none')));
      return;
    }
    list.replaceChildren(...vms.map(row));
  }

  async function load() {
    let answer;
    try {
      answer = await invoke('vm_list');
    } catch (e) {
      if (!view.alive) return;
      view.listFailed = true;
      say(`Couldn’t list VMs: ${messageOf(e)}`);
      return;
    }
    if (!view.alive) return;
    if (view.listFailed) {
      view.listFailed = false;
      say('');
    }
    const vms = (Array.isArray(answer) ? answer : []).filter((vm) => vm && typeof vm.id === 'string');
    const text = JSON.stringify(vms);
    if (text === view.shown) return;
    view.shown = text;
    draw(vms);
  }

  load();
  const timer = setInterval(load, kVmReloadMs);
  return () => {
    view.alive = false;
    clearInterval(timer);
  };
}
