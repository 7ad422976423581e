// Self-test of text in and out of real shells: copy and paste through the private clipboard, a
// pasted escape sequence arriving without its escape, and files dropped through smoke_drop onto
// the right pane of a split, into two three-terminal layouts, and without paths.

import { invoke, sleep } from '../env.js';
import { setFocus } from '../focus.js';
import { panesOf } from '../model.js';
import { runCommand } from '../registry.js';
import { newTab } from '../sessions.js';
import { split } from '../tiling.js';
import { bufferLines, shellUp, shows, typeInto, waitFor } from './support.js';

const ESC = '\x1b';

// A file name a shell would misread unquoted.
const dropPath = (tag) => `/tmp/ot drop (${tag}) & it's.txt`;

// Plays a drag onto the pane's centre, as the desktop shell sends one; enterPaths and dropPaths
// are what the enter and the drop carry.
async function play(pane, enterPaths, dropPaths) {
  const r = pane.el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  await invoke('smoke_drop', { event: 'enter', x, y, paths: enterPaths });
  await invoke('smoke_drop', { event: 'over', x: x + 1, y: y + 1, paths: [] });
  await invoke('smoke_drop', { event: 'drop', x: x + 1, y: y + 1, paths: dropPaths });
}

// The shell prints what was dropped between marks once Enter follows the typed path; no other
// pane of the session sees the path.
async function dropShows(pane, tag, enterPaths, dropPaths) {
  await typeInto(pane, "printf 'DROP<%s>\\n' ");
  await sleep(200);
  await play(pane, enterPaths, dropPaths);
  await sleep(300);
  await typeInto(pane, '\r');
  const seen = await waitFor(() => shows(pane, `DROP<${dropPath(tag)}>`), 15000);
  const elsewhere = panesOf(pane.tab).some((p) => p !== pane && bufferLines(p.term).some((l) => l.includes(`(${tag})`)));
  return !!seen && !elsewhere;
}

async function threePanes(first, second) {
  const tab = newTab(null, null, null);
  const a = tab.focus;
  await shellUp(a);
  await split(a, first);
  const b = tab.focus;
  await split(second === 'row' ? b : a, second);
  const c = tab.focus;
  const ok = await waitFor(() => panesOf(tab).every((p) => p.ptyId !== null), 30000);
  await sleep(600);
  return ok ? c : null;
}

export async function smokeText(report, details) {
  const failed = [];
  const tab = newTab(null, null, null);
  const pane = tab.focus;
  if (!(await shellUp(pane))) {
    details.textFailed = ['shell'];
    return false;
  }
  await sleep(800);
  setFocus(pane, true);

  // Copy: a selection of the shell's output reaches the clipboard.
  await typeInto(pane, "printf 'OT_COPY_%s\\n' 77\r");
  await waitFor(() => shows(pane, 'OT_COPY_77'), 15000);
  const buf = pane.term.buffer.active;
  let row = -1;
  for (let i = buf.length - 1; i >= 0 && row < 0; i--) {
    const line = buf.getLine(i);
    if (line && line.translateToString(true).startsWith('OT_COPY_77')) row = i;
  }
  if (row >= 0) pane.term.select(0, row, 'OT_COPY_77'.length);
  runCommand('copy');
  report.copyOk = await waitForAsync(async () => (await invoke('clipboard_read')) === 'OT_COPY_77', 5000);

  // Paste: the clipboard's command runs in the shell.
  await invoke('clipboard_write', { text: 'echo OT_PASTE_$((40 + 2))' });
  runCommand('paste');
  await pastedThenEnter(pane, 'echo OT_PASTE_$((40 + 2))');
  report.pasteOk = !!(await waitFor(() => shows(pane, 'OT_PASTE_42'), 15000));

  // A paste holding an end-of-paste mark and a colour arrives as plain characters.
  await invoke('clipboard_write', { text: `echo 'OT_SAFE${ESC}[201~X${ESC}[31mY'` });
  runCommand('paste');
  await pastedThenEnter(pane, "echo 'OT_SAFE");
  report.pasteSafe = !!(await waitFor(() => shows(pane, 'OT_SAFE[201~X[31mY'), 15000));

  // Onto the right pane of a split, and only there.
  await split(pane, 'row');
  const right = tab.focus;
  const up = await shellUp(right);
  await sleep(800);
  setFocus(pane, true);
  report.dropOk = up && (await dropShows(right, 'r', [dropPath('r')], [dropPath('r')]));

  // Two three-terminal layouts: the pane under the point is the one that types.
  // Each is the shown session while its drop plays.
  const bottomRight = await threePanes('row', 'col');
  const first = !!bottomRight && (await dropShows(bottomRight, 'l1', [dropPath('l1')], [dropPath('l1')]));
  const bottom = await threePanes('col', 'row');
  const layouts = [first, !!bottom && (await dropShows(bottom, 'l2', [dropPath('l2')], [dropPath('l2')]))];
  report.layoutDropOk = layouts.every(Boolean);
  if (!report.layoutDropOk) {
    details.layoutDrop = { made: [!!bottomRight, !!bottom], typed: layouts };
    for (const p of [bottomRight, bottom].filter(Boolean)) details.layoutDrop[p.uid] = bufferLines(p.term).filter((l) => l.trim()).slice(-4);
  }

  // A drop without paths types those its drag carried in.
  report.emptyDropOk = !!bottom && (await dropShows(bottom, 'e', [dropPath('e')], []));

  for (const flag of ['copyOk', 'pasteOk', 'pasteSafe', 'dropOk', 'layoutDropOk', 'emptyDropOk']) {
    if (report[flag] !== true) failed.push(flag);
  }
  if (failed.length) details.textFailed = failed;
  return failed.length === 0;
}

// A paste reaches the shell through the clipboard read and the pty write, both of which a loaded
// machine can delay: Enter goes only after the shell has echoed the pasted line, or the line would
// sit at the prompt unrun.
async function pastedThenEnter(pane, line) {
  await waitFor(() => shows(pane, line), 15000);
  await typeInto(pane, '\r');
}

async function waitForAsync(test, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (await test().catch(() => false)) return true;
    if (Date.now() > end) return false;
    await sleep(100);
  }
}
