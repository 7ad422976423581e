// Self-test of saved terminal contents over a real shell and the real store: coloured output, a
// numbered scrollback and a line wider than the terminal are saved, the alternate screen is
// left out, and the text comes back above the divider in a narrower pane of a session rebuilt
// from its snapshot, copied under that pane's own id.

import { invoke, sleep } from '../env.js';
import { leaves } from '../model.js';
import { closeTab, newTab } from '../sessions.js';
import { saveContents } from '../store/contents.js';
import { openFromState } from '../store/restore.js';
import { tabSnap } from '../store/snapshot.js';
import { bufferLines, checklist, shellUp, shows, typeInto, waitFor } from './support.js';

const kLines = 300;

export async function smokeContents(details) {
  const { expect, done } = checklist(details, 'contentsFailed');
  const info = {};
  const made = [];
  try {
    const tab = newTab(null, null, null);
    made.push(tab);
    const source = tab.focus;
    expect('shell', await shellUp(source));
    const wide = Math.max(100, source.term.cols + 30);
    info.cols = source.term.cols;
    await typeInto(source, `clear; for i in $(seq 1 ${kLines}); do printf 'OT_LINE_%d\\n' $i; done; ` +
      `printf '\\033[31mOT_RED\\033[0m\\n'; printf 'OT_WIDE_%0${wide - 8}d\\n' 0\r`);
    expect('printed', await waitFor(() => shows(source, 'OT_WIDE_'), 30000));
    // A full-screen program's screen is never kept; the normal one behind it is.
    // The marker is put together by printf, so the typed line itself doesn't hold it.
    await typeInto(source, "printf '\\033[?1049hOT_ALT_%s' ONLY; sleep 30\r");
    expect('alt', await waitFor(() => source.term.buffer.active.type === 'alternate', 10000));
    expect('saved', await saveContents(source, true));
    const stored = await invoke('contents_load', { uid: source.cid });
    const data = stored && typeof stored.data === 'string' ? stored.data : '';
    expect('stored', data.includes(`OT_LINE_${kLines}`) && data.includes('OT_LINE_1\r') && data.includes('\x1b[31m'));
    expect('alt-left-out', data.length > 0 && !data.includes('OT_ALT_ONLY'));
    info.bytes = data.length;
    await typeInto(source, '\x03');

    // The same session rebuilt beside it, its terminal in the narrower left third: the saved id
    // is in use here, so the text is copied under a new one.
    const snap = tabSnap(tab);
    snap.uid = 'smoke-contents';
    snap.tree = { dir: 'row', ratio: 0.3, a: snap.tree, b: { cwd: null, name: null, cid: 'smoke-contents-right' } };
    const copy = await openFromState(snap);
    if (copy) made.push(copy);
    const back = copy && leaves(copy.root)[0];
    expect('reopened', back && back.cid !== source.cid && (await shellUp(back)));
    if (back) {
      info.narrow = back.term.cols;
      const lines = bufferLines(back.term);
      const divider = lines.findIndex((l) => l.startsWith('── restored · '));
      const wideAt = lines.findIndex((l) => l.startsWith('OT_WIDE_'));
      const red = lines.indexOf('OT_RED');
      expect('narrower', back.term.cols < wide - 10);
      expect('every-line', lines.includes('OT_LINE_1') && lines.includes(`OT_LINE_${kLines}`) && red >= 0);
      expect('colour', red >= 0 && back.term.buffer.active.getLine(red).getCell(0).getFgColor() === 1);
      expect('reflowed', wideAt >= 0 && back.term.buffer.active.getLine(wideAt + 1).isWrapped);
      expect('divider', divider > wideAt && divider > red);
      expect('no-alt', !lines.some((l) => l.includes('OT_ALT_ONLY')));
      // The new shell's output comes below the divider.
      await typeInto(back, "printf 'OT_AFTER\\n'\r");
      expect('after', await waitFor(() => bufferLines(back.term).indexOf('OT_AFTER') > divider, 30000));
      expect('copied', await saveContents(back, true));
      const own = await invoke('contents_load', { uid: back.cid });
      expect('own-id', own && typeof own.data === 'string' && own.data.includes(`OT_LINE_${kLines}`));
      info.divider = lines[divider];
    }
  } catch (e) {
    expect('threw: ' + (e && e.message ? e.message : String(e)), false);
  } finally {
    details.contents = info;
    for (const tab of made) closeTab(tab);
    await sleep(100);
  }
  return done();
}
