// The Recent panel and the Resume Claude dialog over real xterm.js widgets, with the core's
// history commands answered by handlers: the texts of rows and buttons, when the panel shows,
// reopening and resuming, forgetting, and what the page sends when sessions and terminals close.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { settle } = require('./page');
const { windowPage } = require('./window_page');

const NOW = 1_700_000_000_000;
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;
const ID1 = '0123abcd-0000-4000-8000-00000000beef';
const ID2 = '0123abcd-0000-4000-8000-00000000cafe';
const ID3 = '0123abcd-0000-4000-8000-00000000f00d';

const conv = (id, extra = {}) => ({
  id, cwd: '/home/u/proj', first_active: NOW - 3 * HOUR, last_active: NOW - 2 * HOUR, confidence: 'high', candidates: 1,
  running_at_close: true, session: 'Work', from: 'e1', sandboxed: false, vm: false, open_now: false,
  resume_command: `claude --resume ${id}`, ...extra,
});
const entry = (id, extra = {}) => ({
  id, name: 'Work', sandboxed: false, sandbox_kind: null, reopenable: true, note: null,
  terminals: [{ name: null, cwd: '/home/u/proj', claude: [] }, { name: null, cwd: null, claude: [] }],
  claude_conversations: 0, closed_at: NOW - 5 * MIN, closed_minutes_ago: 5, window: 'term-1', ...extra,
});
const listingOf = (extra = {}) => ({ now: NOW, retention_days: null, closed: [], last_set: null, claude: [], note: '', ...extra });

async function page({ listing = listingOf(), handlers = {}, storage = {} } = {}) {
  const state = { listing };
  const p = windowPage({
    storage,
    handlers: {
      session_restore: () => null, session_save: () => null,
      contents_load: () => null, contents_save: () => true, contents_delete: () => null, contents_flushed: () => null,
      history_list: () => state.listing,
      history_closed: () => null, history_terminal_closed: () => null, history_forget: () => null,
      history_resume_in: () => null,
      ...handlers,
    },
  });
  p.state = state;
  p.toast = () => { const t = p.$('#toast'); return t && !t.hidden ? t.textContent : ''; };
  p.click = async (el) => { el.click(); await p.clock.tick(200); };
  // A new listing from the core, as after history-changed.
  p.relist = async (next) => { state.listing = next; await p.emit('history-changed', {}); await p.clock.tick(50); };
  await p.clock.tick(300);
  await p.clock.tick(300);
  return p;
}

test('<ago> rounds each unit to the nearest whole one', async () => {
  const { ago } = await import(pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'src', 'app', 'recent', 'text.js')).href);
  const cases = [
    [-5000, 'just now'], [0, 'just now'], [59_999, 'just now'], [60_000, '1 min ago'], [89_999, '1 min ago'],
    [90_000, '2 min ago'], [59 * MIN + 29_000, '59 min ago'], [59 * MIN + 31_000, '60 min ago'], [HOUR, '1 h ago'],
    [HOUR + 29 * MIN, '1 h ago'], [23 * HOUR + 40 * MIN, '24 h ago'], [DAY, '1 day ago'], [DAY + 11 * HOUR, '1 day ago'],
    [DAY + 12 * HOUR, '2 days ago'], [30 * DAY, '30 days ago'], [NaN, 'just now'],
  ];
  for (const [ms, text] of cases) assert.equal(ago(ms), text, `${ms} ms`);
});

test('the panel shows only with something to bring back', async (t) => {
  const cases = [
    ['empty', listingOf(), true],
    ['a conversation running now or from a VM session only', listingOf({ claude: [conv(ID1, { open_now: true }), conv(ID2, { vm: true })] }), true],
    ['a resumable conversation', listingOf({ claude: [conv(ID1)] }), false],
    ['a last set', listingOf({ last_set: { id: 'last', saved_at: NOW - DAY, saved_minutes_ago: 1440, sessions: [entry('x')], reopenable: 0 } }), false],
    ['a closed session', listingOf({ closed: [entry('e1')] }), false],
  ];
  for (const [what, listing, hidden] of cases) {
    await t.test(what, async () => {
      const p = await page({ listing });
      assert.equal(p.invoked('history_list').length, 1, 'fetched at start');
      assert.equal(p.$('#recent').hidden, hidden);
      p.close();
    });
  }
});

test('rows, buttons and their tooltips say what Recent holds', async () => {
  const closed = [
    entry('e1', {
      name: 'Work', sandboxed: true, sandbox_kind: 'light', claude_conversations: 3,
      terminals: [{ name: null, cwd: '/home/u/proj', claude: [conv(ID1), conv(ID2)] }, { name: null, cwd: '/srv', claude: [conv(ID3)] }, { name: null, cwd: null, claude: [] }],
    }),
    entry('e2', { name: '', terminals: [{ name: null, cwd: '/home/u', claude: [conv(ID1)] }], claude_conversations: 1, closed_at: NOW - 3 * DAY }),
    entry('e3', {
      name: 'Linux', sandboxed: true, sandbox_kind: 'vm', reopenable: false, note: "a Linux VM session whose VM was deleted, so it can't be reopened",
      vm: { id: 'vm-1', exists: false, open: false }, terminals: [{ name: null, cwd: null, claude: [] }], closed_at: NOW - 2 * HOUR,
    }),
    entry('e4', {
      name: 'Kept', sandbox_kind: 'vm', sandboxed: true, note: 'a Linux VM session: its VM was kept, and reopening resumes it exactly where it was',
      vm: { id: 'vm-2', exists: true, open: false }, terminals: [{ name: null, cwd: '/root', claude: [] }], closed_at: NOW - DAY,
    }),
  ];
  const p = await page({
    listing: listingOf({
      closed, claude: [conv(ID1), conv(ID2, { open_now: true })],
      last_set: { id: 'last', saved_at: NOW - 2 * DAY, saved_minutes_ago: 2880, sessions: [entry('a'), entry('b')], reopenable: 2 },
    }),
  });
  assert.equal(p.$('#recent').hidden, false);
  assert.equal(p.$('#recent-toggle').textContent.trim(), 'RECENT 4');
  const last = p.$('#recent-last');
  assert.deepEqual([last.textContent, last.disabled, last.title],
    ['Last set', false, 'Reopen the sessions that were open when Ombrel last quit (2 days ago): 2 not open now']);
  const claude = p.$('#recent-claude');
  assert.deepEqual([claude.textContent, claude.disabled, claude.title], ['Claude…', false, 'Resume recent Claude conversations (1 remembered)']);

  const rows = p.$$('#recent-list .recent-row');
  assert.equal(rows.length, 4);
  const open = (i) => rows[i].querySelector('.recent-open');
  assert.ok(rows[0].querySelector('.recent-shield'), 'a sandboxed session has its shield');
  assert.equal(rows[1].querySelector('.recent-shield'), null);
  assert.equal(rows[0].querySelector('.recent-name').textContent, 'Work');
  assert.equal(rows[1].querySelector('.recent-name').textContent, 'Session');
  const badge = rows[0].querySelector('.recent-badge');
  assert.deepEqual([badge.textContent, badge.title], ['CLAUDE 3', 'Claude Code ran in 2 of its terminals']);
  assert.equal(rows[1].querySelector('.recent-badge').textContent, 'CLAUDE');
  assert.equal(rows[2].querySelector('.recent-badge'), null);
  assert.deepEqual(rows.map((r) => r.querySelector('.recent-line').textContent),
    ['5 min ago · 3 terminals', '3 days ago · 1 terminal', '2 h ago · 1 terminal · VM deleted', '1 day ago · 1 terminal · VM kept']);
  assert.equal(open(0).title, 'Reopen “Work”\n~/proj  (Claude)\n/srv  (Claude)\n~');
  assert.equal(open(1).title, 'Reopen “Session”\n~  (Claude)');
  assert.equal(open(2).title, "A Linux VM session whose VM was deleted, so it can't be reopened");
  assert.equal(open(3).title, 'Reopen “Kept”: a Linux VM session: its VM was kept, and reopening resumes it exactly where it was\n/root');
  assert.deepEqual(rows.map((r, i) => open(i).getAttribute('aria-label')), [
    'Reopen Work, closed 5 min ago, 3 terminals, Claude ran here', 'Reopen Session, closed 3 days ago, 1 terminal, Claude ran here',
    'Reopen Linux, closed 2 h ago, 1 terminal', 'Reopen Kept, closed 1 day ago, 1 terminal',
  ]);
  const forget = rows[0].querySelector('.recent-forget');
  assert.deepEqual([forget.textContent, forget.title, forget.getAttribute('aria-label')], ['×', 'Forget', 'Forget Work']);

  // A session that can't be reopened says why, and nothing is asked of the core.
  await p.click(open(2));
  assert.equal(p.toast(), "A Linux VM session whose VM was deleted, so it can't be reopened");
  assert.equal(p.invoked('history_take').length, 0);

  // Nothing left but a deleted VM's session: no last set, no conversation to resume.
  await p.relist(listingOf({ closed: [closed[2]], claude: [conv(ID1, { open_now: true })] }));
  assert.deepEqual([last.disabled, last.title], [true, 'Saved when Ombrel quits']);
  assert.deepEqual([claude.disabled, claude.title], [true, 'No Claude conversation to resume']);
  p.close();
});

test('the newest 40 are listed, then all of them; the body keeps its open state', async () => {
  const closed = Array.from({ length: 45 }, (_, i) => entry(`e${i}`, { name: `S${i}` }));
  const p = await page({ listing: listingOf({ closed }), storage: { 'ot.recent': '0' } });
  assert.equal(p.$('#recent-body').hidden, true);
  await p.click(p.$('#recent-toggle'));
  assert.equal(p.window.localStorage.getItem('ot.recent'), '1');
  assert.equal(p.$('#recent-toggle').getAttribute('aria-expanded'), 'true');
  assert.equal(p.$$('.recent-row').length, 40);
  const more = p.$('.recent-more');
  assert.equal(more.textContent, 'Show all 45');
  await p.click(more);
  assert.equal(p.$$('.recent-row').length, 45);
  assert.equal(p.$('.recent-more'), null);
  await p.run('recent');
  assert.equal(p.window.localStorage.getItem('ot.recent'), '0');
  assert.equal(p.$('#recent-body').hidden, true);
  await p.run('recentAll');
  assert.equal(p.$('#recent-body').hidden, false);

  // No closed session left: the list says so, with the retention when the core names one.
  await p.relist(listingOf({ claude: [conv(ID1)] }));
  assert.equal(p.$('#recent-list').textContent, 'No closed sessions yet.');
  await p.relist(listingOf({ claude: [conv(ID1)], retention_days: 7 }));
  assert.equal(p.$('#recent-list').textContent, 'No sessions closed in the last 7 days.');
  await p.relist(listingOf());
  await p.run('recent');
  assert.equal(p.toast(), 'No recently closed sessions yet.');
  await p.run('reopenClosed');
  assert.equal(p.toast(), 'No closed session to reopen.');
  p.close();
});

const TILED = {
  uid: 'tab-1', name: 'Work', sandbox: null, focus: 1, zoomed: 1,
  tree: { dir: 'row', ratio: 0.3, a: { cwd: '/home/u/a', name: null, cid: 'cid-aaaaaaaa' }, b: { cwd: '/home/u/b', name: null, cid: 'cid-bbbbbbbb', resume: ID1, claude: [conv(ID1)] } },
};

test('reopening opens the session with its layout, starts every pane and resumes its conversation', async () => {
  const p = await page({ listing: listingOf({ closed: [entry('e1')] }), handlers: { history_take: () => ({ tabs: [TILED] }) } });
  const before = p.invoked('pty_spawn').length;
  await p.click(p.$('.recent-open'));
  assert.deepEqual(p.invoked('history_take').map((c) => c.args), [{ id: 'e1' }]);
  // Both panes started although one was zoomed, and the zoom came back.
  assert.equal(p.invoked('pty_spawn').length - before, 2);
  await p.clock.tick(600);
  const saves = p.invoked('session_save');
  const snap = saves[saves.length - 1].args.state;
  const tab = snap.tabs[snap.active];
  assert.deepEqual([tab.uid, tab.name, tab.tree.dir, tab.tree.ratio, tab.focus, tab.zoomed], ['tab-1', 'Work', 'row', 0.3, 1, 1]);
  assert.deepEqual([tab.tree.a.cwd, tab.tree.b.cwd], ['/home/u/a', '/home/u/b']);
  const [resume] = p.invoked('history_resume_in');
  assert.deepEqual(resume.args, { id: tab.tree.b.pty, conversation: ID1 });
  assert.equal(p.invoked('history_resume_in').length, 1);
  p.close();
});

test('the Last set button follows the saved layout: enabled once a session of the set closes, disabled once reopened', async () => {
  // The core counts the last set's sessions against the window's last saved snapshot, and its
  // plan holds only those not open there.
  const core = { open: [] };
  const lastSet = () => {
    const sessions = [TILED].map((snap) => ({ ...entry('last'), open_now: core.open.includes(snap.uid) }));
    return { id: 'last', saved_at: NOW - DAY, saved_minutes_ago: 1440, sessions, reopenable: sessions.filter((x) => !x.open_now).length };
  };
  const p = await page({
    listing: listingOf({ last_set: lastSet() }),
    handlers: {
      session_save: ({ state }) => { core.open = state.tabs.map((t) => t.uid); return null; },
      history_list: () => listingOf({ last_set: lastSet() }),
      history_take: () => ({ tabs: core.open.includes(TILED.uid) ? [] : [TILED] }),
    },
  });
  const button = p.$('#recent-last');
  assert.equal(button.disabled, false);
  await p.click(button);
  assert.equal(p.rows().length, 2, 'the set’s session reopened');
  await p.clock.tick(600);
  assert.equal(button.disabled, true, 'nothing of the set is left to reopen');
  assert.match(button.title, /: 0 not open now$/);

  // The reopened session is active; closing it gives the set something to reopen again.
  await p.run('closeTab');
  await p.clock.tick(600);
  assert.equal(p.rows().length, 1);
  assert.equal(button.disabled, false);
  await p.click(button);
  assert.equal(p.rows().length, 2);
  assert.equal(p.toast(), '', 'the second reopen found the session to open');
  p.close();
});

test('reopening tells what happened when nothing opens', async (t) => {
  const VMENTRY = entry('v1', { sandbox_kind: 'vm', vm: { id: 'vm-9', exists: true, open: true } });
  const cases = [
    ['an error from the core', { history_take: () => Promise.reject("no closed session e1 (see list_recent_sessions)") }, 'e1', 'No closed session e1 (see list_recent_sessions)'],
    ['a plan with no tab', { history_take: () => ({ tabs: [] }) }, 'e1', 'Nothing to reopen.'],
    ['a VM open in another window', { history_take: () => ({ focused: 'vm-9', tabs: [] }) }, 'v1', 'That VM is open in another window: switched to it.'],
  ];
  for (const [what, handlers, id, notice] of cases) {
    await t.test(what, async () => {
      const p = await page({ listing: listingOf({ closed: [entry('e1'), VMENTRY] }), handlers });
      const tabsBefore = p.$$('#tablist > li.tab').length;
      await p.click(p.$$('.recent-open')[id === 'e1' ? 0 : 1]);
      assert.equal(p.toast(), notice);
      assert.equal(p.$$('#tablist > li.tab').length, tabsBefore);
      p.close();
    });
  }
});

test('the Resume Claude dialog lists, counts, plans, opens and resumes', async () => {
  const plan = {
    tabs: [{
      uid: 'r1', name: 'Claude (resumed)', sandbox: null, focus: 0, zoomed: -1,
      tree: { dir: 'row', ratio: 0.5, a: { cwd: '/home/u/proj', name: 'claude · proj', resume: ID1, claude: [conv(ID1)] }, b: { cwd: '/srv', name: 'claude · srv', resume: ID3, claude: [conv(ID3)] } },
    }],
    skipped: [{ id: ID2, cwd: '/x', reason: 'its folder no longer exists' }, { id: ID2, cwd: '/y', reason: 'its folder no longer exists' }, { id: ID2, cwd: '/z', reason: 'already running in a terminal' }],
  };
  const p = await page({
    listing: listingOf({
      claude: [
        conv(ID1, { session: 'Work', last_active: NOW - 2 * HOUR, confidence: 'low', sandboxed: true }),
        conv(ID2, { cwd: '/opt/x', session: 'Ops', last_active: null, open_now: true }),
        conv(ID3, { cwd: '/srv', session: '', last_active: NOW - 30 * MIN }),
        conv('0123abcd-0000-4000-8000-0000000000aa', { vm: true }),
      ],
    }),
    handlers: { history_claude_plan: () => plan },
  });
  await p.click(p.$('#recent-claude'));
  const overlay = p.$('#resume-dialog');
  assert.equal(overlay.hidden, false);
  assert.equal(p.$('#rs-title').textContent, 'Resume Claude sessions');
  assert.deepEqual(p.invoked('history_list').at(-1).args, { sinceHours: 48 });
  assert.deepEqual([...p.$('#rs-since').options].map((o) => [o.textContent, o.value]), [['24 hours', '24'], ['48 hours', '48'], ['5 days', '120']]);
  assert.deepEqual([...p.$('#rs-layout').options].map((o) => [o.textContent, o.value]), [['One session, tiled', 'one_session'], ['A session each', 'separate']]);
  assert.equal(p.$('.rs-fine').textContent,
    'Each conversation opens in its own terminal, in its folder, running claude --resume. Conversations from a sandbox session reopen in the same sandbox.');
  const rows = p.$$('#rs-list .rs-row');
  assert.equal(rows.length, 3, 'the VM session\'s conversation is left out');
  assert.deepEqual(rows.map((r) => [r.querySelector('.rs-folder').textContent, r.querySelector('.rs-folder').title, r.querySelector('.rs-line').textContent]), [
    ['~/proj', '/home/u/proj', 'Work · 2 h ago · best guess · sandbox'],
    ['/opt/x', '/opt/x', 'Ops · running now'],
    ['/srv', '/srv', '30 min ago'],
  ]);
  assert.equal(rows[0].title, `Conversation ${ID1} (match: low)`);
  const boxes = rows.map((r) => r.querySelector('input'));
  assert.deepEqual(boxes.map((b) => [b.checked, b.disabled]), [[true, false], [false, true], [true, false]]);
  const go = p.$('#rs-go');
  assert.deepEqual([go.textContent, go.disabled], ['Resume 2', false]);
  boxes[0].click();
  boxes[2].click();
  await settle();
  assert.deepEqual([go.textContent, go.disabled], ['Resume', true]);
  boxes[0].click();
  boxes[2].click();

  // Another time window asks again; none in it says so.
  p.state.listing = listingOf();
  p.$('#rs-since').value = '24';
  p.$('#rs-since').dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await p.clock.tick(50);
  assert.deepEqual(p.invoked('history_list').at(-1).args, { sinceHours: 24 });
  assert.equal(p.$('#rs-list').textContent, 'No Claude conversation in that time.');
  assert.equal(go.disabled, true);
  p.state.listing = listingOf({ claude: [conv(ID1), conv(ID3, { cwd: '/srv' })] });
  p.$('#rs-since').value = '120';
  p.$('#rs-since').dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await p.clock.tick(50);
  p.$('#rs-layout').value = 'separate';

  const spawned = p.invoked('pty_spawn').length;
  await p.click(go);
  assert.equal(overlay.hidden, true);
  assert.deepEqual(p.invoked('history_claude_plan').map((c) => c.args), [{ sinceHours: 120, layout: 'separate', ids: [ID1, ID3] }]);
  assert.equal(p.invoked('pty_spawn').length - spawned, 2);
  const ptys = p.invoked('pty_spawn').slice(spawned).map((_, i) => spawned + i + 1);
  assert.deepEqual(p.invoked('history_resume_in').map((c) => c.args), [{ id: ptys[0], conversation: ID1 }, { id: ptys[1], conversation: ID3 }]);
  assert.equal(p.toast(), 'Skipped 3: its folder no longer exists; already running in a terminal.');
  p.close();
});

test('the dialog closes with Escape, Cancel, its close button and a click beside it', async (t) => {
  const closers = [
    ['Escape', (p) => p.key(p.$('#rs-since'), 'Escape')],
    ['Cancel', (p) => p.$('#rs-cancel').click()],
    ['close button', (p) => p.$('#rs-close').click()],
    ['beside it', (p) => p.$('#resume-dialog').dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true }))],
  ];
  for (const [what, closeIt] of closers) {
    await t.test(what, async () => {
      const p = await page({ listing: listingOf({ claude: [conv(ID1)] }), handlers: { history_claude_plan: () => ({ tabs: [], skipped: [] }) } });
      await p.run('resumeClaude');
      assert.equal(p.$('#resume-dialog').hidden, false);
      closeIt(p);
      await p.clock.tick(200);
      assert.equal(p.$('#resume-dialog').hidden, true);
      assert.equal(p.invoked('history_claude_plan').length, 0);
      p.close();
    });
  }
});

test('forgetting: at once, or after asking about a kept VM', async (t) => {
  const kept = entry('v1', { name: 'Linux', sandbox_kind: 'vm', vm: { id: 'vm-1', exists: true, open: false } });
  const cases = [
    ['a plain session', entry('e1'), null, null, [], ['e1']],
    ['a kept VM, Cancel', kept, 'cancel', null, [], []],
    ['a kept VM, Keep VM files', kept, 'keep', null, [], ['v1']],
    ['a kept VM, Delete VM', kept, 'delete', null, [{ id: 'vm-1', ifUnused: true }], ['v1']],
    ['a kept VM, Delete VM failing', kept, 'delete', 'no such VM', [{ id: 'vm-1', ifUnused: true }], []],
  ];
  for (const [what, e, answer, error, deletes, forgets] of cases) {
    await t.test(what, async () => {
      const vmDelete = error ? () => Promise.reject(error) : () => null;
      const p = await page({ listing: listingOf({ closed: [e] }), handlers: { vm_delete: vmDelete } });
      await p.click(p.$('.recent-forget'));
      if (answer) {
        assert.equal(p.$('#recent-ask').hidden, false);
        assert.equal(p.$('#recent-ask-title').textContent, 'Delete the VM too?');
        assert.equal(p.$('#recent-ask-body').textContent, '“Linux” leaves Recent. Keep its VM files (delete them later in Options › Linux VMs), or delete the VM and everything inside now (your shared folders aren’t touched).');
        assert.deepEqual(p.$$('#recent-ask button').map((b) => b.textContent), ['Cancel', 'Delete VM', 'Keep VM files']);
        await p.click(p.$(`#recent-ask button[data-answer=${answer}]`));
        assert.equal(p.$('#recent-ask').hidden, true);
      } else {
        assert.equal(p.$('#recent-ask'), null);
      }
      assert.deepEqual(p.invoked('vm_delete').map((c) => c.args), deletes);
      assert.deepEqual(p.invoked('history_forget').map((c) => c.args.id), forgets);
      if (error) assert.equal(p.toast(), 'No such VM');
      p.close();
    });
  }
});

test('closes are recorded: a session after its text is saved, a terminal with its pane', async () => {
  const order = [];
  let p = null;
  p = await page({
    handlers: {
      // The save answers later, as the core's disk write does.
      contents_save: () => new Promise((resolve) => p.window.setTimeout(() => { order.push('saved'); resolve(true); }, 50)),
      history_closed: () => { order.push('history_closed'); return null; },
    },
  });
  const tablist = () => p.$$('#tablist > li.tab');
  assert.equal(tablist().length, 1);
  await p.run('split:row');
  await p.clock.tick(300);
  const ptys = p.invoked('pty_spawn').length;
  assert.equal(ptys, 2);
  // One terminal of two closes: the core decides whether its conversations are worth keeping.
  await p.run('closePane');
  await p.clock.tick(200);
  const [closedTerm] = p.invoked('history_terminal_closed');
  assert.ok(closedTerm, 'the closed terminal was sent');
  assert.equal(closedTerm.args.sandbox, null);
  assert.equal(typeof closedTerm.args.session, 'string');
  assert.equal(closedTerm.args.pane.pty, 2);
  // Text to keep, then the whole session closes.
  for (const c of p.channels.filter((ch) => ch.paced)) c.onmessage('hello\r\nworld\r\nagain\r\n', () => {});
  await p.clock.tick(100);
  await p.run('closeTab');
  await p.clock.tick(200);
  const [closed] = p.invoked('history_closed');
  assert.ok(closed, 'the closed session was sent');
  assert.equal(typeof closed.args.tab.title, 'string');
  assert.ok(closed.args.tab.tree && closed.args.tab.uid);
  assert.deepEqual(order.slice(-2), ['saved', 'history_closed'], 'sent after its text was saved');
  p.close();
});

test('history-changed fetches the listing again', async () => {
  const p = await page();
  assert.equal(p.$('#recent').hidden, true);
  await p.relist(listingOf({ closed: [entry('e1')] }));
  assert.equal(p.invoked('history_list').length, 2);
  assert.equal(p.$('#recent').hidden, false);
  p.close();
});
