// The sandbox dialog: a new sandbox or Linux VM session, a command run in a new one, or the
// settings of the shown one. Its markup is in index.html; this fills it from a spec, keeps its
// folder list, and builds the spec it is submitted with. Keys pressed in it stay in it.

import { byId, invoke, shell } from '../env.js';
import { toast } from '../frame.js';
import { focusWidgetSoon } from '../keyboard.js';
import { renderMeta } from '../meta.js';
import { focusedPane, hasTab, isVm, nameTab, panesOf, setSandbox, uuid } from '../model.js';
import { newTab } from '../sessions.js';
import { HOMES, SB_HINT, homeMode, validSandbox } from '../sandbox-spec.js';
import { homeShort } from '../names.js';
import { showCheckpoints } from './checkpoints.js';

export const kCommandDelayMs = 700;
const VM_HINT = 'Shared into the VM at the same path. Tick "can change" to let the VM edit them.';
// QEMU here can't save a VM's memory while folders are shared into it.
const VM_SHARE_NOTE = 'With a shared folder, Keep VM and quitting shut the VM down instead of saving it: it starts afresh next time.';
const TITLES = { new: 'New sandbox session', run: 'Run in sandbox', edit: 'Sandbox settings' };
const SUBMITS = { new: 'Create sandbox session', run: 'Run in sandbox', edit: 'Save' };

// The dialog's working state: its element and form, the folder list, the mode and the edited tab.
export const sbd = { el: null, form: null, folders: [], mode: 'new', tab: null, wired: false };

const $ = (id) => byId(id);
const checked = (name) => {
  const input = sbd.form.querySelector(`input[name="${name}"]:checked`);
  return input ? input.value : null;
};
const choose = (name, value) => {
  for (const input of sbd.form.querySelectorAll(`input[name="${name}"]`)) input.checked = input.value === value;
};

export const sandboxDialogOpen = () => !!(sbd.el && !sbd.el.hidden);

const kindNow = () => (checked('sb-kind') === 'vm' ? 'vm' : 'light');
const homeNow = () => (HOMES.includes(checked('sb-home')) ? checked('sb-home') : 'read');

// A long path keeps its start and end.
function shortPath(path) {
  const short = homeShort(path);
  return short.length > 48 ? `${short.slice(0, 18)}…${short.slice(-28)}` : short;
}

function folderRow(share, mode, locked) {
  const li = document.createElement('li');
  li.className = 'sb-folder';
  const path = document.createElement('span');
  path.className = 'sb-path';
  path.textContent = shortPath(share.path);
  path.title = share.path;
  const label = document.createElement('label');
  label.className = 'sb-rw';
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = share.rw && mode !== 'write';
  box.disabled = mode === 'write' || locked;
  box.addEventListener('change', () => { share.rw = box.checked; });
  label.append(box, ' can change');
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'sb-remove';
  remove.textContent = '×';
  remove.setAttribute('aria-label', `Remove ${share.path}`);
  remove.title = `Remove ${share.path}`;
  remove.disabled = locked;
  remove.addEventListener('click', () => {
    sbd.folders = sbd.folders.filter((s) => s !== share);
    drawFolders();
  });
  li.append(path, label, remove);
  return li;
}

// The dialog follows the kind and the home choice.
export function sbRefresh() {
  const vm = kindNow() === 'vm';
  for (const id of ['sb-homes', 'sb-secrets-row', 'sb-keychain-row', 'sb-fine']) $(id).hidden = vm;
  $('sb-vm').hidden = !vm;
  if (vm && sbd.mode !== 'edit' && !sbd.folders.length) {
    const pane = focusedPane();
    const cwd = pane && pane.info.cwd;
    if (typeof cwd === 'string' && cwd.startsWith('/') && cwd !== '/') sbd.folders.push({ path: cwd, rw: true });
  }
  // A VM's folders, size and network were fixed when it was made.
  const locked = vm && sbd.mode === 'edit';
  $('sb-add').disabled = locked;
  $('sb-net').disabled = locked;
  const mode = vm ? 'pick' : homeNow();
  $('sb-hide-row').hidden = vm || mode !== 'pick';
  $('sb-hint').textContent = vm ? VM_HINT : SB_HINT[mode];
  drawFolders();
}

// The folder list as it stands; a folder removed by hand stays removed.
function drawFolders() {
  const vm = kindNow() === 'vm';
  const mode = vm ? 'pick' : homeNow();
  const locked = vm && sbd.mode === 'edit';
  $('sb-folders').replaceChildren(...sbd.folders.map((share) => folderRow(share, mode, locked)));
  const note = shareNote();
  note.hidden = !vm || !sbd.folders.length;
}

// The note beside the VM's folder list, made once after it.
function shareNote() {
  let note = $('sb-share-note');
  if (!note) {
    note = document.createElement('p');
    note.id = 'sb-share-note';
    note.className = 'sb-note';
    note.textContent = VM_SHARE_NOTE;
    $('sb-folders').after(note);
  }
  return note;
}

// Picked folders join the list as changeable; one already listed, or a failed picker, adds nothing.
export async function addFolders() {
  let picked;
  try {
    picked = await shell.dialog.open({ directory: true, multiple: true, title: 'Choose folders for the sandbox' });
  } catch (e) {
    return;
  }
  const list = Array.isArray(picked) ? picked : [picked];
  for (const path of list) {
    if (typeof path !== 'string' || !path || sbd.folders.some((s) => s.path === path)) continue;
    sbd.folders.push({ path, rw: true });
  }
  if (sandboxDialogOpen()) drawFolders();
}

function onKey(e) {
  e.stopPropagation();
  if (e.type !== 'keydown') return;
  if (e.key === 'Escape') {
    e.preventDefault();
    closeSandboxDialog();
  } else if (e.key === 'Tab') {
    // The keyboard goes round the dialog, never out of it to the page behind; inside it Tab
    // moves as usual (one stop per group of choices).
    const list = [...sbd.form.querySelectorAll('button, input, select, textarea')]
      .filter((n) => !n.disabled && !n.closest('[hidden]'));
    if (!list.length) return;
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    let next = null;
    if (!sbd.form.contains(active)) next = e.shiftKey ? last : first;
    else if (e.shiftKey && active === first) next = last;
    else if (!e.shiftKey && active === last) next = first;
    if (!next) return;
    e.preventDefault();
    next.focus();
  }
}

function wire() {
  if (sbd.wired) return true;
  sbd.el = $('sandbox-dialog');
  sbd.form = $('sb-form');
  if (!sbd.el || !sbd.form) return false;
  sbd.wired = true;
  for (const type of ['keydown', 'keyup', 'keypress']) sbd.el.addEventListener(type, onKey);
  sbd.el.addEventListener('mousedown', (e) => { if (e.target === sbd.el) closeSandboxDialog(); });
  $('sb-x').addEventListener('click', () => closeSandboxDialog());
  $('sb-cancel').addEventListener('click', () => closeSandboxDialog());
  $('sb-add').addEventListener('click', () => { addFolders(); });
  for (const input of sbd.form.querySelectorAll('input[name="sb-kind"], input[name="sb-home"]')) {
    input.addEventListener('change', sbRefresh);
  }
  sbd.form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitSandboxDialog();
  });
  return true;
}

export function openSandboxDialog({ mode = 'new', tab = null } = {}) {
  if (!wire()) return;
  const editing = mode === 'edit' && tab && hasTab(tab) && tab.sandbox ? tab : null;
  sbd.mode = editing ? 'edit' : mode === 'run' ? 'run' : 'new';
  sbd.tab = editing;
  const spec = editing ? editing.sandbox : null;
  $('sb-title').textContent = TITLES[sbd.mode];
  $('sb-submit').textContent = SUBMITS[sbd.mode];
  $('sb-cmd-row').hidden = sbd.mode !== 'run';
  $('sb-edit-note').hidden = sbd.mode !== 'edit';
  $('sb-name').value = editing && editing.name ? editing.name : '';
  $('sb-cmd').value = '';
  const light = spec && spec.kind === 'light' ? spec : null;
  choose('sb-home', light ? homeMode(light) : 'read');
  $('sb-hide').checked = light ? light.hideRest === true : true;
  $('sb-net').checked = spec ? spec.network !== false : true;
  $('sb-secrets').checked = light ? light.protectSecrets !== false : true;
  $('sb-keychain').checked = light ? light.keychain === true : false;
  sbd.folders = spec && Array.isArray(spec.shares) ? spec.shares.map((s) => ({ path: s.path, rw: !!s.rw })) : [];
  choose('sb-kind', spec && spec.kind === 'vm' ? 'vm' : 'light');
  for (const input of sbd.form.querySelectorAll('input[name="sb-kind"]')) input.disabled = !!editing;
  const size = $('sb-size');
  for (const option of size.querySelectorAll('option[data-extra]')) option.remove();
  const want = spec && spec.kind === 'vm' ? `${spec.cpus}:${spec.memoryGB}` : '4:4';
  if (spec && spec.kind === 'vm' && ![...size.options].some((o) => o.value === want)) {
    // A VM made at another size (by an agent, say) shows its own.
    const extra = document.createElement('option');
    extra.dataset.extra = '1';
    extra.value = want;
    extra.textContent = `${spec.cpus} CPUs · ${spec.memoryGB} GB`;
    size.append(extra);
  }
  size.value = want;
  size.disabled = !!editing;
  showCheckpoints(editing && isVm(editing) ? editing : null, closeSandboxDialog);
  sbRefresh();
  sbd.el.hidden = false;
  (sbd.mode === 'run' ? $('sb-cmd') : $('sb-name')).focus();
}

export function closeSandboxDialog() {
  if (!sbd.el || sbd.el.hidden) return;
  sbd.el.hidden = true;
  sbd.tab = null;
  showCheckpoints(null);
  focusWidgetSoon();
}

// The spec the dialog describes for the chosen kind.
function specOfDialog() {
  const editing = sbd.tab;
  if (kindNow() === 'vm') {
    if (editing) return editing.sandbox;
    const [cpus, memoryGB] = String($('sb-size').value).split(':').map(Number);
    return validSandbox({ kind: 'vm', cpus, memoryGB, shares: sbd.folders, network: $('sb-net').checked });
  }
  const home = homeNow();
  return validSandbox({
    kind: 'light',
    id: editing ? editing.sandbox.id : uuid(),
    home,
    hideRest: home === 'pick' && $('sb-hide').checked,
    shares: sbd.folders.map((s) => ({ path: s.path, rw: home !== 'write' && s.rw })),
    network: $('sb-net').checked,
    protectSecrets: $('sb-secrets').checked,
    keychain: $('sb-keychain').checked,
  });
}

export function submitSandboxDialog() {
  if (!sandboxDialogOpen()) return;
  const name = $('sb-name').value.trim() || null;
  const cmd = $('sb-cmd').value.trim();
  if (sbd.mode === 'run' && !cmd) {
    $('sb-cmd').focus();
    return;
  }
  const mode = sbd.mode;
  const tab = sbd.tab;
  const vm = kindNow() === 'vm';
  const spec = specOfDialog();
  closeSandboxDialog();
  if (mode === 'edit') {
    if (!tab || !hasTab(tab)) return;
    nameTab(tab, name);
    if (!vm) setSandbox(tab, spec);
    renderMeta();
    if (!vm) toast('Sandbox settings saved. New terminals in this session use them.');
    return;
  }
  const fallback = mode === 'run' ? cmd.slice(0, 40) : vm ? 'Linux VM' : null;
  startSandboxSession(spec, name || fallback, cmd);
}

// A new session walled by the spec, in the folder it may use; a command is typed once its
// shell has had a moment to start.
export function startSandboxSession(spec, name, cmd) {
  const shares = Array.isArray(spec.shares) ? spec.shares : [];
  const first = shares.find((s) => s.rw) || shares[0] || null;
  let folder = null;
  if (spec.kind === 'vm') folder = first ? first.path : null;
  else if (spec.home !== 'write' && first) folder = first.path;
  else {
    const pane = focusedPane();
    folder = pane ? pane.info.cwd || null : null;
  }
  const tab = newTab(folder, spec, name || null);
  if (cmd) {
    setTimeout(() => {
      const pane = panesOf(tab)[0];
      if (!pane || pane.dead || pane.ptyId === null) return;
      invoke('pty_write', { id: pane.ptyId, data: `${cmd}\r` }).catch(() => {});
    }, kCommandDelayMs);
  }
  return tab;
}
