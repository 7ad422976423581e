// Self-test steps of the window model over real shells: splits, typing, closing, zoom, busy
// checks, tiling and its refusals, focus by direction, key and wheel dispatch through the real
// registry, and the empty states.

import { byId, nextFrame, sleep } from '../env.js';
import { focusDir, setFocus, zoomPane } from '../focus.js';
import { activeTab, allPanes, focusedPane, panesOf, tabs } from '../model.js';
import { cells } from '../pane.js';
import { registry, withKey } from '../registry.js';
import { busyNames } from '../busy.js';
import { closePane, closeTab, newTab, newTabFromActive, selectTab } from '../sessions.js';
import { addTerminal, fits, split } from '../tiling.js';
import { bufferLines, checklist, shellUp, shows, toastText, typeInto, waitFor } from './support.js';

export async function smokeSessions(report, details) {
  const { expect, done } = checklist(details, 'sessionsFailed');
  const tab = activeTab();
  const first = tab && tab.focus;
  expect('first', first && (await shellUp(first)));

  // Split right, then down: the second split lands below the new right-hand pane.
  await split(first, 'row');
  const right = tab.focus;
  await split(right, 'col');
  const below = tab.focus;
  expect('split', panesOf(tab).length === 3 && tab.root.dir === 'row' && tab.root.b.dir === 'col' &&
    tab.root.b.a.pane === right && tab.root.b.b.pane === below);
  expect('split-started', await waitFor(() => panesOf(tab).every((p) => p.ptyId !== null), 30000));
  await sleep(900);
  report.strayMark = panesOf(tab).every((p) => !bufferLines(p.term).some((l) => l.trim() === '%'));
  expect('multi', byId('workspace').classList.contains('multi'));

  // Typed text reaches the shell and its output the widget.
  setFocus(first, true);
  await typeInto(first, "printf 'OMBREL_SMOKE_%s\\n' 42; printf '\\033[35mpurple\\033[0m\\n'\r");
  expect('typed', await waitFor(() => shows(first, 'OMBREL_SMOKE_42'), 30000));

  // Closing the focused pane of three: the first leaf of its sibling subtree takes the focus.
  setFocus(below, false);
  closePane(below, false);
  expect('focus-close', tab.focus === right && panesOf(tab).length === 2 && below.dead);

  // Zoom shows one pane and its badge; again restores the split.
  zoomPane();
  const zoomed = byId('workspace').querySelectorAll('.pane');
  expect('zoom', tab.zoomed === right && zoomed.length === 1 && !right.badge.hidden &&
    !byId('workspace').classList.contains('multi'));
  zoomPane();
  expect('unzoom', !tab.zoomed && byId('workspace').querySelectorAll('.pane').length === 2 && right.badge.hidden);

  // A new session: busy checks on an idle shell and during a sleep.
  const second = newTabFromActive();
  const lone = second.focus;
  expect('new-session', activeTab() === second && tabs().length === 2 && (await shellUp(lone)));
  // A loaded machine can take seconds to bring the first prompt up.
  await waitFor(() => window.OTPrompts && window.OTPrompts.lines(lone.term).length > 0, 30000);
  await sleep(300);
  const idle = await busyNames([lone]);
  await typeInto(lone, 'sleep 30\r');
  let busy = [];
  for (let i = 0; i < 150 && !busy.includes('sleep'); i++) {
    busy = await busyNames([lone]);
    if (!busy.includes('sleep')) await sleep(100);
  }
  await typeInto(lone, '\x03');
  expect('busy', idle.length === 0 && busy.includes('sleep'));
  details.busy = { idle, busy };

  // Tiling: the only pane splits side by side when wide enough, else below.
  const r = lone.host.getBoundingClientRect();
  const want = r.width >= 1.4 * r.height ? (fits(lone, 'row') ? 'row' : 'col') : (fits(lone, 'col') ? 'col' : 'row');
  await addTerminal(second);
  expect('tiling', second.root.type === 'split' && second.root.dir === want);
  details.tiling = { width: Math.round(r.width), height: Math.round(r.height), dir: second.root.dir };

  // Splitting right until it can't: the refusal names the other way with its shortcut.
  let refused = null;
  for (let i = 0; i < 8 && !refused; i++) {
    const pane = second.focus;
    await nextFrame();
    await nextFrame();
    if (!fits(pane, 'row')) {
      const count = panesOf(second).length;
      const ok = await split(pane, 'row');
      refused = { ok, count, after: panesOf(second).length, text: toastText(), cols: cells(pane).cols };
    } else {
      await split(pane, 'row');
    }
  }
  expect('refused', refused && refused.ok === false && refused.after === refused.count &&
    refused.text === `Too narrow to split side by side. Try ${withKey('splitting down', 'split:col')} or + terminal.` &&
    Math.floor((refused.cols - 2) / 2) < 20);
  details.refused = refused;

  // Focus by direction between the two panes of the first session.
  selectTab(tab);
  setFocus(right, true);
  focusDir('left');
  expect('focus-dir', tab.focus === first);

  report.tabs = tabs().length;
  report.panes = allPanes().length;
  report.cols = first.term.cols;
  report.rows = first.term.rows;
  return done();
}

// A chord and a modifier+wheel burst through the real registry and window listeners.
export async function smokeDispatch(details) {
  const reg = registry();
  const { expect, done } = checklist(details, 'dispatchFailed');
  if (!reg || typeof reg.check !== 'function') return false;
  const counts = { chord: 0, wheel: 0 };
  try {
    reg.implement({ scrollTop: () => { counts.chord++; }, scrollBottom: () => { counts.wheel++; } });
    await reg.addBinding('scrollTop', reg.check('scrollTop', 'Cmd+K Cmd+J'));
    await reg.addBinding('scrollBottom', reg.check('scrollBottom', 'Cmd+WheelDown'));
    const pane = focusedPane();
    if (pane) pane.term.focus();
    const target = document.activeElement || document.body;
    const key = (code, key) => target.dispatchEvent(new KeyboardEvent('keydown', {
      code, key, metaKey: true, bubbles: true, cancelable: true,
    }));
    key('KeyK', 'k');
    const pending = byId('chord-hint');
    expect('chord-pending', pending && !pending.hidden);
    key('KeyJ', 'j');
    expect('chord', counts.chord === 1);

    const at = pane ? pane.host : byId('workspace');
    let last = Date.now();
    let gap = 0;
    for (let i = 0; i < 35; i++) {
      at.dispatchEvent(new WheelEvent('wheel', {
        deltaY: 10, deltaMode: 0, metaKey: true, bubbles: true, cancelable: true,
      }));
      await sleep(5);
      gap = Math.max(gap, Date.now() - last);
      last = Date.now();
    }
    // A stalled page can split the stroke in two; the count only means something without one.
    expect('wheel', gap >= 250 || counts.wheel === 4);
    details.dispatch = { counts, gap };
  } finally {
    // The run started from the defaults; its stand-in actions end with it.
    try { await reg.resetAll(); } catch (e) { /* nothing was saved */ }
  }
  return done();
}

// Closing a session's last terminal keeps the session; closing every session keeps the
// window; a new session starts from the empty state.
export async function smokeEmpty(details) {
  const { expect, done } = checklist(details, 'emptyFailed');
  const tab = newTab(null, null, null);
  await shellUp(tab.focus);
  closePane(tab.focus, false);
  const ws = byId('workspace');
  expect('empty-session', tabs().includes(tab) && !tab.root &&
    ws.textContent.includes('No terminals in this session'));
  await addTerminal(tab);
  expect('refilled', tab.root && (await shellUp(tab.focus)));
  for (const t of [...tabs()]) closeTab(t);
  expect('no-sessions', tabs().length === 0 && ws.textContent.includes('No sessions open') &&
    document.title === 'Ombrel Terminal');
  const fresh = newTabFromActive();
  expect('new-after-empty', tabs().length === 1 && (await shellUp(fresh.focus)));
  return done();
}
