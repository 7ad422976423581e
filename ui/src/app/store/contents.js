// Saved terminal contents: a pane's normal screen and scrollback, with colours, kept by the core
// under the pane's contents id and written back into the widget, above a dim divider, before
// its next shell starts. Saves run on a throttled timer, for a closing session and when the core
// asks before quitting; the whole feature follows the restore_contents option live.

import { invoke, shell } from '../env.js';
import { hooks, sessions } from '../hooks.js';
import { allPanes, isWalled, panesOf } from '../model.js';
import { refit } from '../pane.js';
import { terminalOptions } from '../terminal-options.js';
import { serializeNormal } from './serialize.js';
import { hasText, serializeWithin } from './text.js';

export const kSavePeriod = 10000;
export const kTick = 2000;
// A save serializes the whole scrollback on the page's thread, near half a second once it is full,
// and the widget parses nothing meanwhile. So a pane whose last save took this long and whose
// output is streaming is saved once it pauses, and only a stream that never pauses is stopped for
// its save, this often; a quick save goes on the usual terms.
export const kStallingSave = 100;
export const kQuietBeforeSave = 1000;
export const kStreamSavePeriod = 5 * 60 * 1000;

const state = { booted: false, passRunning: false, timer: 0 };

const optionOn = () => terminalOptions.restoreContents !== false;

// Terminals that resume instead are never kept: sandboxes, VMs and anywhere Claude Code ran.
export function contentsSkip(pane) {
  return !optionOn() || isWalled(pane.tab) || !!pane.vmKey || pane.sawClaude ||
    pane.claudePrev.length > 0 || !!pane.resume || pane.info.process === 'claude';
}

// The normal screen only, without terminal modes, with the scrollback the options set: the
// serialize add-on's text, made a row at a time.
export function serializeContents(pane) {
  return serializeWithin((scrollback) => serializeNormal(pane.term, scrollback), terminalOptions.scrollback);
}

// A restore source may be another open pane's own id (a session reopened beside it); its file
// is that pane's to keep.
const usedElsewhere = (pane, id) => allPanes().some((p) => p !== pane && p.cid === id);

// What is stored for the pane goes, and any restore source still pending with it.
export function forgetContents(pane, always) {
  if (!always && !pane.kept && !pane.restoreFrom) return;
  const uids = [pane.cid];
  const from = pane.restoreFrom;
  if (from && from !== pane.cid && !usedElsewhere(pane, from)) uids.push(from);
  invoke('contents_delete', { uids }).catch(() => {});
  pane.kept = false;
}

// One pane's save. Everything up to the request runs at once, so a closing session's text is
// taken before its panes go.
export function saveContents(pane, forced) {
  if (!pane || pane.dead || pane.restoring || !pane.started) return Promise.resolve(false);
  if (contentsSkip(pane)) {
    pane.dirty = false;
    if (optionOn()) forgetContents(pane, false);
    return Promise.resolve(false);
  }
  if (!forced && !pane.dirty) return Promise.resolve(false);
  pane.dirty = false;
  pane.lastSave = Date.now();
  if (!hasText(pane.term)) {
    forgetContents(pane, false);
    return Promise.resolve(false);
  }
  const began = performance.now();
  const data = serializeContents(pane);
  pane.saveCost = performance.now() - began;
  if (data === null) return Promise.resolve(false);
  const args = { uid: pane.cid, data, cols: pane.term.cols, rows: pane.term.rows, pty: pane.lastPty };
  return invoke('contents_save', args).then((answer) => answer === true, () => false).then((kept) => {
    pane.kept = kept;
    return kept;
  });
}

// Every panes of a closing session, forced, while their widgets still exist.
export function saveClosing(tab) {
  return Promise.all(panesOf(tab).map((pane) => saveContents(pane, true)));
}

// The timer's pass: changed panes one after another, each no more often than its own period.
async function savePass() {
  if (!state.booted || !optionOn() || state.passRunning) return;
  state.passRunning = true;
  try {
    for (const pane of allPanes()) {
      if (!pane.dirty) continue;
      const period = Math.max(kSavePeriod, 50 * (pane.saveCost || 0));
      const now = Date.now();
      if (now - (pane.lastSave || 0) < period) continue;
      if ((pane.saveCost || 0) >= kStallingSave && now - pane.outputAt < kQuietBeforeSave) {
        if (!pane.saveDueAt) pane.saveDueAt = now;
        if (now - pane.saveDueAt < kStreamSavePeriod) continue;
      }
      pane.saveDueAt = 0;
      await saveContents(pane, false);
    }
  } finally {
    state.passRunning = false;
  }
}

// Before quitting the core waits for every window's answer; it comes after failures too.
async function flush() {
  await Promise.all(allPanes().map((pane) => saveContents(pane, false).catch(() => false)));
  invoke('contents_flushed').catch(() => {});
}

const when = (ms) => {
  const date = new Date(Number.isFinite(ms) ? ms : Date.now());
  try {
    return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  } catch (e) {
    return date.toISOString().slice(0, 16).replace('T', ' ');
  }
};

const written = (term, data) => new Promise((resolve) => term.write(data, resolve));
const clampTo = (value, lo, hi, fallback) =>
  Math.min(hi, Math.max(lo, Number.isFinite(value) && value > 0 ? Math.floor(value) : fallback));

// The saved text goes into the starting pane at the size it was saved at, and the widget then
// returns to its own size so wrapped lines reflow rather than being cut. Nothing reaches the
// shell, which doesn't exist yet.
export async function restoreContents(pane) {
  const from = pane.restoreFrom;
  pane.restoreFrom = null;
  if (!from) return;
  if (contentsSkip(pane)) {
    if (optionOn() && !usedElsewhere(pane, from)) invoke('contents_delete', { uids: [from] }).catch(() => {});
    return;
  }
  let saved;
  try {
    saved = await invoke('contents_load', { uid: from });
  } catch (e) {
    return;
  }
  if (!saved || typeof saved !== 'object' || typeof saved.data !== 'string' || !saved.data || pane.dead) return;
  const term = pane.term;
  const own = { cols: term.cols, rows: term.rows };
  const cols = clampTo(saved.cols, 20, 1000, own.cols);
  const rows = clampTo(saved.rows, 5, 500, own.rows);
  pane.restoring = true;
  try {
    if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows);
    await written(term, saved.data);
    if (pane.dead) return;
    if (own.cols !== term.cols || own.rows !== term.rows) term.resize(own.cols, own.rows);
    await written(term, `\x1b[0m\r\n\x1b[J\x1b[2m── restored · ${when(saved.saved_at)} ──\x1b[0m\r\n`);
    pane.kept = true;
    pane.restoredAt = Number.isFinite(saved.saved_at) ? saved.saved_at : null;
    // The id was taken in this window: the text is kept again under the pane's own id.
    if (from !== pane.cid) pane.dirty = true;
  } finally {
    pane.restoring = false;
  }
  refit(pane);
}

// The option changed (here or in another window): on, every pane is kept from its next save;
// off, the core has deleted every file, so no pane believes it has one.
export function keepContents(on) {
  for (const pane of allPanes()) {
    if (on) pane.dirty = true;
    else pane.kept = false;
  }
}

// Plugs the saved contents into the window model and starts its timer and the quit's flush.
export function wireContents() {
  Object.assign(hooks, { restoreContents, forgetContents, saveClosing });
  Object.assign(sessions, { keepContents });
  shell.event.listen('contents-flush', () => { flush(); }).catch(() => {});
}

// Saving starts once the window has booted.
export function startContents() {
  state.booted = true;
  if (!state.timer) state.timer = setInterval(savePass, kTick);
}
