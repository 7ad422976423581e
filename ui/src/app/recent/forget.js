// Forgetting a closed session. A Linux VM session whose VM was kept asks first whether its VM
// goes too; the VM is deleted before the entry, so a failed delete forgets nothing.

import { byId, invoke, messageOf } from '../env.js';
import { toast } from '../frame.js';
import { focusWidgetSoon } from '../keyboard.js';
import { sessionName, upperFirst } from './text.js';

let asking = null;

function buildAsk() {
  const overlay = document.createElement('div');
  overlay.id = 'recent-ask';
  overlay.className = 'overlay ask';
  overlay.hidden = true;
  overlay.innerHTML = '<div class="dialog confirm-dialog" role="alertdialog" aria-modal="true" ' +
    'aria-labelledby="recent-ask-title" aria-describedby="recent-ask-body">' +
    '<h2 id="recent-ask-title">Delete the VM too?</h2><p id="recent-ask-body"></p>' +
    '<div class="dialog-actions"><button type="button" class="btn" data-answer="cancel">Cancel</button>' +
    '<button type="button" class="btn danger" data-answer="delete">Delete VM</button>' +
    '<button type="button" class="btn primary" data-answer="keep">Keep VM files</button></div></div>';
  (byId('frame') || document.body).append(overlay);
  return overlay;
}

// "cancel", "delete" or "keep"; Escape and a click beside the dialog cancel.
export function askVmFate(name) {
  if (asking) return asking;
  const overlay = byId('recent-ask') || buildAsk();
  byId('recent-ask-body').textContent = `“${name}” leaves Recent. Keep its VM files (delete them later in ` +
    'Options › Linux VMs), or delete the VM and everything inside now (your shared folders aren’t touched).';
  const buttons = [...overlay.querySelectorAll('button[data-answer]')];
  asking = new Promise((resolve) => {
    const finish = (answer) => {
      overlay.hidden = true;
      overlay.removeEventListener('keydown', onKey);
      overlay.removeEventListener('mousedown', onBackdrop);
      for (const b of buttons) b.onclick = null;
      asking = null;
      focusWidgetSoon();
      resolve(answer);
    };
    const onKey = (e) => {
      e.stopPropagation();
      if (e.key === 'Escape') { e.preventDefault(); finish('cancel'); }
    };
    const onBackdrop = (e) => { if (e.target === overlay) finish('cancel'); };
    overlay.addEventListener('keydown', onKey);
    overlay.addEventListener('mousedown', onBackdrop);
    for (const b of buttons) b.onclick = () => finish(b.dataset.answer);
  });
  overlay.hidden = false;
  buttons[0].focus();
  return asking;
}

// Forgets the entry; the core's history-changed then refreshes the panel.
export async function forget(entry) {
  const vm = entry && entry.vm;
  if (vm && typeof vm === 'object' && vm.exists && !vm.open) {
    const answer = await askVmFate(sessionName(entry));
    if (answer === 'cancel') return false;
    if (answer === 'delete') {
      try {
        await invoke('vm_delete', { id: vm.id, ifUnused: true });
      } catch (e) {
        toast(upperFirst(messageOf(e)), true);
        return false;
      }
    }
  }
  try {
    await invoke('history_forget', { id: entry.id });
  } catch (e) {
    toast(upperFirst(messageOf(e)), true);
    return false;
  }
  return true;
}
