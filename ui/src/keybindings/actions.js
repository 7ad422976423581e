// The panel's actions besides recording: removing a chip, resetting one command or all of them,
// importing, exporting, copying as JSON and showing the file, each with its message or toast.
import { announce, confirm, invoke, messageOf, registry, toast } from './env.js';
import { plural } from './model.js';
import { setMessage } from './record.js';
import { focusRow } from './view.js';
import { platformText } from '../shared/platform.js';

const title = (C, id) => (C.get(id) ? C.get(id).title : id);

export async function removeChip(id, binding, global) {
  const C = registry();
  try {
    await C.removeBinding(id, binding, { global });
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
  setMessage(id, `${C.format(binding)} removed from ${title(C, id)}.`);
  focusRow(id);
  return true;
}

export async function resetRow(id) {
  const C = registry();
  const plan = C.resetPlan(id);
  if (plan.length) {
    const body = plan.map((p) => `${C.format(p.binding)} goes back to ${title(C, id)} and is taken from ${p.ids.map((o) => title(C, o)).join(' and ')}.`).join(' ');
    if (!await confirm({ title: `Reset ${title(C, id)}?`, body, ok: 'Reset' })) return false;
  }
  try {
    await C.resetCommand(id);
  } catch (e) {
    setMessage(id, messageOf(e), true);
    return false;
  }
  const defaults = C.defaultsOf(id).map((b) => C.format(b));
  setMessage(id, `${title(C, id)} is back to ${defaults.length ? defaults.join(', ') : 'no binding'}.`);
  focusRow(id);
  return true;
}

export async function resetEverything() {
  const C = registry();
  if (!C.list().some((c) => C.isModified(c.id))) {
    const text = 'Every command already has its default bindings.';
    toast(text);
    announce(text);
    return false;
  }
  const ok = await confirm({
    title: 'Reset all key bindings?',
    body: 'Every command goes back to its default bindings and any global hotkeys are removed. Export first if you want to keep your changes.',
    ok: 'Reset All',
  });
  if (!ok) return false;
  try {
    await C.resetAll();
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
  toast('All key bindings are back to the defaults.');
  return true;
}

const commandCount = (overrides) => new Set([...Object.keys(overrides.bindings || {}), ...Object.keys(overrides.global || {})]).size;

// Reads bindings text, asks, and replaces every change with it in one save.
export async function importText(text) {
  const C = registry();
  const read = C.importText(text);
  if (read.error) { toast(read.error, true); return false; }
  const n = commandCount(read.overrides);
  let body = `${plural(n, 'command', 'commands')} with their own bindings. They replace your current changes.`;
  if (read.dropped.length) body += ` Left out: ${read.dropped.join('; ')}.`;
  if (!await confirm({ title: 'Import these key bindings?', body, ok: 'Import' })) return false;
  try {
    await C.save(read.overrides);
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
  let done = `Imported key bindings for ${plural(n, 'command', 'commands')}.`;
  if (C.clashes().length) done += ' Some bindings clash; see the note at the top.';
  toast(done);
  return true;
}

export async function importFile() {
  let text;
  try {
    text = await invoke('keys_import');
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
  if (text === null || text === undefined) return false;
  return importText(text);
}

export async function exportFile() {
  try {
    const path = await invoke('keys_export');
    if (path) toast(`Saved to ${path}.`);
    return !!path;
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
}

export async function copyJson() {
  try {
    await invoke('clipboard_write', { text: registry().exportText() });
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
  toast('Copied your key bindings as JSON.');
  return true;
}

export async function showFile() {
  try {
    await invoke('keys_reveal');
  } catch (e) {
    toast(messageOf(e), true);
    return false;
  }
  announce(platformText('keys.showingFile'));
  return true;
}
