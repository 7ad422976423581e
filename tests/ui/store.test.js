// The window snapshot and saved terminal contents in the page, over real xterm.js widgets with
// the core answered by handlers: snapshots going round unchanged, damaged ones rebuilt as far as
// they can be, and terminal text saved, throttled, flushed, forgotten and written back.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { settle } = require('./page');
const { windowPage } = require('./window_page');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// A page booted on `saved` (what session_restore answers); `contents` maps ids to what
// contents_load answers.
async function page({ saved = null, contents = {}, handlers = {}, host = { width: 800, height: 400 } } = {}) {
  const p = windowPage({
    host,
    handlers: {
      session_restore: () => saved, session_save: () => null,
      contents_load: ({ uid }) => contents[uid] || null,
      contents_save: () => true, contents_delete: () => null, contents_flushed: () => null,
      ...handlers,
    },
  });
  // The last snapshot sent, once the quiet period after boot is over.
  p.lastSnap = () => { const s = p.invoked('session_save'); return s.length ? s[s.length - 1].args.state : null; };
  // Shell output on a pane's channel, parsed on the page's clock.
  p.output = async (channel, text) => {
    p.channels[channel].onmessage(text, () => {});
    await p.clock.tick(50);
  };
  await p.clock.tick(300);
  await p.clock.tick(300);
  return p;
}

const withoutPty = (value) => JSON.parse(JSON.stringify(value, (k, v) => (k === 'pty' ? undefined : v)));

const CONV = { id: '0123abcd-0000-4000-8000-00000000beef', cwd: '/w', confidence: 'high', first_active: 1, last_active: 2, candidates: 1, running: false };
const LIGHT = { kind: 'light', id: 'proj', home: 'pick', wholeHome: false, hideRest: true, shares: [{ path: '/p', rw: true }], network: false, protectSecrets: true, keychain: false };
const VM = { kind: 'vm', id: 'vm-12345678', cpus: 2, memoryGB: 4, shares: [], network: true };
const pane = (cid, extra = {}) => ({ cwd: null, name: null, cid, ...extra });
const SNAP = {
  v: 1, active: 1, tabs: [
    { uid: 'empty-1', name: null, sandbox: null, tree: null, cwd: '/home/u/gone', focus: 0, zoomed: -1 },
    {
      uid: 'main-1', name: 'Work', sandbox: null,
      tree: { dir: 'row', ratio: 0.3333, a: pane('cid-aaaaaaaa', { cwd: '/a', name: 'left' }),
        b: { dir: 'col', ratio: 0.75, a: pane('cid-bbbbbbbb', { cwd: '/b', theme: 'user:my-own' }), b: pane('cid-cccccccc') } },
      focus: 2, zoomed: 1,
    },
    { uid: 'sb-1', name: null, sandbox: LIGHT, tree: pane('cid-dddddddd', { cwd: '/s', claude: [CONV] }), focus: 0, zoomed: -1 },
    { uid: 'vm-1', name: 'Linux', sandbox: VM,
      tree: { dir: 'row', ratio: 0.5, a: pane('cid-eeeeeeee', { vmKey: 'okey1234' }), b: pane('cid-ffffffff', { vmKey: 'okey5678' }) },
      focus: 1, zoomed: -1 },
  ],
};

test('a snapshot restored and taken again is unchanged', async () => {
  const p = await page({ saved: SNAP });
  const snap = p.lastSnap();
  assert.deepEqual(withoutPty(snap), SNAP);
  // Only the shown session's laid-out pane (the zoomed one) has started; it names its PTY.
  assert.equal(p.invoked('pty_spawn').length, 1);
  assert.equal(snap.tabs[1].tree.b.a.pty, 1);
  assert.equal(p.errors.length, 0);
  assert.equal(p.invoked('session_save')[0].args.keepCopy, undefined);
  // Nothing changed, nothing sent again.
  const sent = p.invoked('session_save').length;
  p.window.OTCommands.run('cycleTab:1');
  p.window.OTCommands.run('cycleTab:-1');
  await p.clock.tick(600);
  assert.equal(p.invoked('session_save').length, sent);
  p.close();
});

const deep = (n, leaf) => (n === 0 ? leaf : { dir: 'col', ratio: 0.5, a: deep(n - 1, leaf), b: null });
const one = (extra) => ({ v: 1, active: 0, tabs: [{ uid: 'u-1', tree: pane('cid-11111111'), ...extra }] });
const two = (tree, extra = {}) => ({ uid: 'u-2', tree, ...extra });

// [what, saved snapshot, check of the snapshot the page sends back, whether a session was skipped
// (true), or only left out past the bound ('copy'): both have the old file kept aside]
const MALFORMED = [
  ['nothing saved', null, (s) => assert.equal(s.tabs.length, 1), false],
  ['no tabs array', { v: 1, tabs: 'x' }, (s) => assert.equal(s.tabs.length, 1), false],
  ['not objects skipped, bad fields replaced', { tabs: [42, null, { uid: '', name: 7, tree: { cwd: 5, name: '', cid: 'bad id!' } }] }, (s) => {
    assert.equal(s.tabs.length, 1);
    const [t] = s.tabs;
    assert.match(t.uid, UUID);
    assert.equal(t.name, null);
    assert.deepEqual({ ...t.tree, cid: UUID.test(t.tree.cid), pty: undefined }, { cwd: null, name: null, cid: true, pty: undefined });
  }, true],
  ['long texts cut', one({ uid: 'u'.repeat(100), name: 'n'.repeat(200), tree: pane('cid-11111111', { name: 'p'.repeat(100) }) }), (s) => {
    assert.deepEqual([s.tabs[0].uid.length, s.tabs[0].name.length, s.tabs[0].tree.name.length], [64, 120, 80]);
  }, false],
  ['active too large is the last', { active: 9, tabs: [two(pane('cid-11111111')), two(pane('cid-22222222'))] }, (s) => assert.equal(s.active, 1), false],
  ['active negative is the first', { active: -3, tabs: [two(pane('cid-11111111')), two(pane('cid-22222222'))] }, (s) => assert.equal(s.active, 0), false],
  ['active not a number is the first', { active: '1', tabs: [two(pane('cid-11111111')), two(pane('cid-22222222'))] }, (s) => assert.equal(s.active, 0), false],
  ['a pane 33 splits deep is dropped, its split replaced by the other side', one({ tree: { dir: 'row', ratio: 0.5, a: pane('cid-11111111'), b: deep(33, pane('cid-22222222')) } }), (s) => {
    assert.deepEqual(withoutPty(s.tabs[0].tree), pane('cid-11111111'));
  }, false],
  ['32 splits deep is kept', one({ tree: deep(32, pane('cid-22222222')) }), (s) => assert.equal(s.tabs[0].tree.cid, 'cid-22222222'), false],
  ['a split losing both sides drops the session', { tabs: [two({ dir: 'row', a: 1, b: null }), two(pane('cid-22222222'))] }, (s) => {
    assert.equal(s.tabs.length, 1);
    assert.equal(s.tabs[0].tree.cid, 'cid-22222222');
  }, true],
  ['ratios: 0 and non-numbers are 0.5, clamped to 0.1..0.9', one({ tree: {
    dir: 'row', ratio: 0, a: { dir: 'col', ratio: 5, a: pane('cid-11111111'), b: pane('cid-22222222') },
    b: { dir: 'row', ratio: 'x', a: pane('cid-33333333'), b: { dir: 'col', ratio: -1, a: pane('cid-44444444'), b: pane('cid-55555555') } } } }), (s) => {
    const t = s.tabs[0].tree;
    assert.deepEqual([t.ratio, t.a.ratio, t.b.ratio, t.b.b.ratio], [0.5, 0.9, 0.5, 0.1]);
  }, false],
  ['a node with another dir is a pane', one({ tree: { dir: 'diagonal', cid: 'cid-11111111', a: pane('cid-22222222') } }), (s) => {
    assert.equal(s.tabs[0].tree.cid, 'cid-11111111');
    assert.equal(s.tabs[0].tree.dir, undefined);
  }, false],
  ['focus out of range is the first, zoom of a lone pane is none', one({ focus: 7, zoomed: 0 }), (s) => {
    assert.deepEqual([s.tabs[0].focus, s.tabs[0].zoomed], [0, -1]);
  }, false],
  ['a VM session without a tree is dropped; bad VM keys and sandboxes replaced', {
    tabs: [two(null, { sandbox: VM }), two(pane('cid-11111111', { vmKey: 'bad key!' }), { sandbox: { ...VM, id: 'x' } }),
      two(pane('cid-22222222', { vmKey: 'k' }), { sandbox: { kind: 'jail' } })],
  }, (s) => {
    assert.equal(s.tabs.length, 2);
    assert.match(s.tabs[0].tree.vmKey, /^o[0-9a-f]{8}$/);
    assert.match(s.tabs[0].sandbox.id, UUID);
    assert.equal(s.tabs[1].sandbox, null);
    assert.equal(s.tabs[1].tree.vmKey, undefined);
  }, true],
  ['at most 50 sessions, the file kept aside for the rest', { tabs: Array.from({ length: 60 }, (_, i) => two(pane(`cid-${String(i).padStart(8, '0')}`))) }, (s) => {
    assert.equal(s.tabs.length, 50);
  }, 'copy'],
  ['a duplicate contents id takes a new one', one({ tree: { dir: 'row', ratio: 0.5, a: pane('cid-11111111'), b: pane('cid-11111111') } }), (s) => {
    assert.equal(s.tabs[0].tree.a.cid, 'cid-11111111');
    assert.match(s.tabs[0].tree.b.cid, UUID);
  }, false],
  ['conversations and resume are read by their rules', one({ tree: pane('cid-11111111', { claude: [CONV, { id: 'x', cwd: '/' }], resume: 'nope' }) }), (s) => {
    assert.deepEqual(s.tabs[0].tree.claude, [CONV]);
  }, false],
];

test('damaged snapshots are rebuilt as far as they go', async (t) => {
  for (const [what, saved, check, skipped] of MALFORMED) {
    await t.test(what, async () => {
      const p = await page({ saved });
      const snap = p.lastSnap();
      assert.ok(snap, 'a snapshot was sent after boot');
      check(snap);
      const marked = p.errors.filter((e) => e.includes('Ombrel: a saved session could not be restored')).length > 0;
      assert.equal(marked, skipped === true, 'the console line');
      // The first save asks the core to keep the damaged file aside, once.
      const saves = p.invoked('session_save');
      assert.equal(saves[0].args.keepCopy, skipped ? true : undefined);
      assert.ok(saves.slice(1).every((c) => c.args.keepCopy === undefined));
      p.close();
    });
  }
});

const SAVED_AT = Date.UTC(2026, 0, 2, 3, 4);
const lines = (n, from = 1) => Array.from({ length: n }, (_, i) => `line ${from + i}`).join('\r\n') + '\r\n';
const text = (term) => {
  const b = term.buffer.active;
  const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out;
};

test('text worth keeping: three lines with text, a wrapped line counting once, the normal screen only', async () => {
  const { hasText } = await import(pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'src', 'app', 'store', 'text.js')).href);
  const p = await page();
  const cases = [
    ['', false], ['$ ', false], ['user@host\r\n$ ', false], ['one\r\n\r\n\r\ntwo\r\n', false],
    ['one\r\ntwo\r\n$ ', true], ['x'.repeat(200), false], [`${'x'.repeat(200)}\r\nb\r\nc`, true],
    ['\x1b[?1049ha\r\nb\r\nc', false], ['a\r\nb\r\n\x1b[?1049hc\r\nd', false], ['a\r\nb\r\nc\x1b[?1049h', true],
  ];
  for (const [written, kept] of cases) {
    const term = new p.window.Terminal({ cols: 80, rows: 24, allowProposedApi: true });
    term.write(written);
    await p.clock.tick(50);
    assert.equal(hasText(term), kept, JSON.stringify(written));
    term.dispose();
  }
  p.close();
});

test('restoring writes the text at its saved size, reflows it at the pane size, then the divider', async () => {
  const wide = 'W'.repeat(110);
  const data = `\x1b[31mred\x1b[0m plain\r\n${lines(3)}${wide}\r\n`;
  const p = await page({
    saved: one({ tree: pane('cid-11111111') }),
    contents: { 'cid-11111111': { v: 1, saved_at: SAVED_AT, cols: 120, rows: 30, data } },
  });
  const order = p.calls.map((c) => c.cmd).filter((c) => c === 'contents_load' || c === 'pty_spawn');
  assert.deepEqual(order, ['contents_load', 'pty_spawn']);
  assert.deepEqual(p.resizes, [[0, 120, 30], [0, 80, 24]]);
  const term = p.terms[0];
  const shown = text(term);
  const at = shown.indexOf('line 3');
  assert.equal(shown[0], 'red plain');
  assert.equal(term.buffer.active.getLine(0).getCell(0).getFgColor(), 1);
  // The wide line wraps at 80 columns instead of being cut.
  assert.equal(shown[at + 1], 'W'.repeat(80));
  assert.equal(shown[at + 2], 'W'.repeat(30));
  assert.ok(term.buffer.active.getLine(at + 2).isWrapped);
  const divider = shown.findIndex((l) => l.startsWith('── restored · '));
  assert.ok(divider > at + 2, shown.join('\n'));
  assert.match(shown[divider], /^── restored · .*\d.* ──$/);
  assert.ok(term.buffer.active.getLine(divider).getCell(0).isDim());
  assert.equal(p.invoked('pty_spawn')[0].args.cols, 80);
  // The pane kept its own id: nothing to copy.
  await p.clock.tick(12000);
  assert.equal(p.invoked('contents_save').length, 0);
  p.close();
});

test('saved sizes are clamped and unusable answers restore nothing', async () => {
  const p = await page({
    saved: one({ tree: { dir: 'row', ratio: 0.5, a: pane('cid-11111111'), b: { dir: 'col', ratio: 0.5, a: pane('cid-22222222'), b: pane('cid-33333333') } } }),
    contents: {
      'cid-11111111': { saved_at: SAVED_AT, cols: 5000, rows: 1, data: lines(3) },
      'cid-22222222': { saved_at: SAVED_AT, cols: 100, rows: 30, data: '' },
      'cid-33333333': { saved_at: SAVED_AT, cols: 0, data: lines(3) },
    },
  });
  const byTerm = (i) => p.resizes.filter((r) => r[0] === i).map((r) => r.slice(1));
  assert.deepEqual(byTerm(0), [[1000, 5], [80, 24]]);
  assert.deepEqual(byTerm(1), []);
  // Missing sizes take the pane's own: nothing to resize.
  assert.deepEqual(byTerm(2), []);
  assert.ok(text(p.terms[2]).some((l) => l.startsWith('── restored · ')));
  assert.ok(!text(p.terms[1]).some((l) => l.startsWith('── restored · ')));
  p.close();
});

test('an id already used in the window is copied under the pane own id', async () => {
  const p = await page({
    saved: one({ tree: { dir: 'row', ratio: 0.5, a: pane('cid-11111111'), b: pane('cid-11111111') } }),
    contents: { 'cid-11111111': { saved_at: SAVED_AT, cols: 80, rows: 24, data: lines(5) } },
  });
  assert.deepEqual(p.invoked('contents_load').map((c) => c.args.uid), ['cid-11111111', 'cid-11111111']);
  await p.clock.tick(2100);
  const saves = p.invoked('contents_save');
  assert.equal(saves.length, 1);
  assert.match(saves[0].args.uid, UUID);
  assert.equal(saves[0].args.uid, p.lastSnap().tabs[0].tree.b.cid);
  assert.match(saves[0].args.data, /line 5/);
  // Closing the copy deletes its own file only: the source is the other pane's.
  p.window.OTCommands.run('focusDir:right');
  p.window.OTCommands.run('closePane');
  await p.clock.tick(300);
  assert.deepEqual(p.invoked('contents_delete').map((c) => c.args.uids), [[saves[0].args.uid]]);
  p.close();
});

test('saving: worth keeping, throttled, the alternate screen left out, sizes and PTY sent', async () => {
  const p = await page();
  await p.output(0, 'only\r\n$ ');
  await p.clock.tick(2100);
  assert.equal(p.invoked('contents_save').length, 0, 'a two-line prompt is not kept');
  // The pass that found too little counts as an attempt: the next comes ten seconds later.
  await p.output(0, `${lines(3)}\x1b[?1049hALT SCREEN`);
  await p.clock.tick(8000);
  assert.equal(p.invoked('contents_save').length, 0);
  await p.clock.tick(2000);
  const [first] = p.invoked('contents_save');
  assert.ok(first, 'saved once ten seconds passed');
  assert.deepEqual({ ...first.args, data: undefined }, { uid: p.lastSnap().tabs[0].tree.cid, data: undefined, cols: 80, rows: 24, pty: 1 });
  assert.match(first.args.data, /line 3/);
  assert.doesNotMatch(first.args.data, /ALT SCREEN/);
  // More output within ten seconds waits for the period.
  await p.output(0, 'more\r\n');
  await p.clock.tick(8000);
  assert.equal(p.invoked('contents_save').length, 1);
  await p.clock.tick(2100);
  assert.equal(p.invoked('contents_save').length, 2);
  p.close();
});

test('a pane whose save stalls and whose output streams is saved once it pauses, and a stream without pause every five minutes', async () => {
  const p = await page();
  const saved = () => p.invoked('contents_save').length;
  await p.output(0, lines(4));
  await p.clock.tick(10000);
  assert.equal(saved(), 1);
  // A quick save is not held back by a stream.
  for (let i = 0; i < 16; i++) {
    await p.output(0, lines(1, 100 + i));
    await p.clock.tick(750);
  }
  assert.ok(saved() > 1, 'a quick save goes on the usual terms');
  await p.clock.tick(12000);
  // From here each serialization measures 200 ms, as a full scrollback's does.
  let now = 0;
  p.window.performance.now = () => (now += 200);
  await p.output(0, lines(2, 5));
  await p.clock.tick(12000);
  const before = saved();
  // Output every 0.75 s for 19 s: the save falls due but waits while it comes.
  for (let i = 0; i < 25; i++) {
    await p.output(0, lines(2, 10 + i));
    await p.clock.tick(750);
  }
  assert.equal(saved(), before, 'no save while the output streams');
  await p.clock.tick(2100);
  const saves = p.invoked('contents_save');
  assert.equal(saves.length, before + 1, 'saved once the output paused');
  assert.match(saves[saves.length - 1].args.data, /line 34/);
  // A stream that never pauses is saved five minutes after its save fell due, then waits again.
  for (let i = 0; i < 400; i++) {
    await p.output(0, 'x\r\n');
    await p.clock.tick(750);
  }
  assert.equal(saved(), before + 2);
  p.close();
});

test('the flush saves changed panes and always answers', async () => {
  const p = await page({ handlers: { contents_save: () => Promise.reject('disk full') } });
  await p.output(0, lines(4));
  await p.emit('contents-flush');
  const order = p.calls.map((c) => c.cmd).filter((c) => c.startsWith('contents_'));
  assert.deepEqual(order, ['contents_save', 'contents_flushed']);
  // A failed save is tried again at the next change only.
  await p.emit('contents-flush');
  assert.equal(p.invoked('contents_save').length, 1);
  assert.equal(p.invoked('contents_flushed').length, 2);
  p.close();
});

test('a closing session saves every pane before its shells end; a closed pane deletes its file', async () => {
  const p = await page();
  await p.output(0, lines(4));
  p.window.OTCommands.run('split:row');
  await p.clock.tick(300);
  p.window.OTCommands.run('closePane');
  await p.clock.tick(300);
  const closedCid = p.invoked('contents_delete')[0].args.uids[0];
  assert.notEqual(closedCid, p.lastSnap().tabs[0].tree.cid);
  p.window.OTCommands.run('closeTab');
  await p.clock.tick(300);
  const order = p.calls.map((c) => c.cmd).filter((c) => c === 'contents_save' || c === 'pty_kill' || c === 'contents_delete');
  assert.deepEqual(order, ['contents_delete', 'pty_kill', 'contents_save', 'pty_kill']);
  assert.match(p.invoked('contents_save')[0].args.data, /line 4/);
  p.close();
});

test('terminals that resume are not kept, and the option is followed live', async () => {
  const p = await page({
    saved: one({ tree: { dir: 'row', ratio: 0.5, a: pane('cid-11111111', { claude: [CONV] }),
      b: { dir: 'col', ratio: 0.5, a: pane('cid-22222222', { resume: CONV.id }), b: pane('cid-33333333') } } }),
    handlers: { pty_info: ({ id }) => ({ process: id === 3 ? 'claude' : 'zsh', cwd: null }) },
    contents: { 'cid-11111111': { saved_at: SAVED_AT, cols: 80, rows: 24, data: lines(3) } },
  });
  // The stored text of a pane that resumes is deleted, not shown.
  assert.deepEqual(p.invoked('contents_load').map((c) => c.args.uid), ['cid-33333333']);
  assert.deepEqual(p.invoked('contents_delete').map((c) => c.args.uids), [['cid-11111111'], ['cid-22222222']]);
  for (const channel of [0, 2, 4]) await p.output(channel, lines(4));
  await p.clock.tick(2100);
  assert.deepEqual(p.invoked('contents_save'), [], 'claude was seen in the third');
  // Off: nothing saved; on again: every pane is saved from the next pass.
  const plain = p.invoked('contents_save').length;
  await p.emit('options-changed', { key: 'restore_contents', value: false });
  p.window.OTCommands.run('split:row');
  await p.clock.tick(300);
  await p.output(6, lines(4));
  await p.clock.tick(12000);
  assert.equal(p.invoked('contents_save').length, plain);
  await p.emit('options-changed', { key: 'restore_contents', value: true });
  await p.clock.tick(2100);
  assert.equal(p.invoked('contents_save').length, plain + 1);
  p.close();
});

test('a sandbox session keeps no text: what was stored for it is deleted unread', async () => {
  const p = await page({
    saved: one({ sandbox: LIGHT, tree: pane('cid-11111111') }),
    contents: { 'cid-11111111': { saved_at: SAVED_AT, cols: 80, rows: 24, data: lines(3) } },
  });
  assert.equal(p.invoked('pty_spawn')[0].args.sandbox.kind, 'light');
  assert.deepEqual(p.invoked('contents_load'), []);
  assert.deepEqual(p.invoked('contents_delete').map((c) => c.args.uids), [['cid-11111111']]);
  await p.output(0, lines(5));
  await p.emit('contents-flush');
  assert.deepEqual(p.invoked('contents_save'), []);
  assert.equal(p.invoked('contents_flushed').length, 1);
  p.close();
});

test('after a reload each running terminal goes back into its pane, and one without a saved pane gets a session', async () => {
  const SPLIT = one({ tree: { dir: 'row', ratio: 0.5, a: pane('cid-11111111'), b: pane('cid-22222222') } });
  const outputs = {};
  const p = await page({
    saved: SPLIT,
    contents: { 'cid-11111111': { saved_at: SAVED_AT, cols: 80, rows: 24, data: lines(3) } },
    handlers: {
      // 8 ended while the page was away; 9 was opened after the last save.
      pty_attachable: () => [{ id: 7, pane: 'cid-11111111' }, { id: 9, pane: 'cid-99999999' }, { id: 8, pane: 'cid-22222222' }],
      pty_attach: ({ id, onData }) => {
        if (id === 8) throw 'That terminal has ended.';
        outputs[id] = onData;
        return null;
      },
    },
  });
  assert.deepEqual(p.invoked('pty_attach').map((c) => c.args.id).sort(), [7, 8]);
  const spawned = p.invoked('pty_spawn').map((c) => c.args.pane);
  assert.deepEqual(spawned, ['cid-22222222'], 'the ended one starts afresh in its own pane');
  // The running terminal brings its own text: the saved copy isn't written over it.
  assert.ok(!p.invoked('contents_load').some((c) => c.args.uid === 'cid-11111111'));
  // The attached terminal's output reaches its pane, and what is typed there goes to it.
  assert.equal(p.rows().length, 2);
  outputs[7].onmessage('still here\r\n', () => {});
  await p.clock.tick(50);
  const shown = p.terms.findIndex((t) => t.buffer.active.getLine(0).translateToString().includes('still here'));
  assert.ok(shown >= 0);
  p.terms[shown].input('x');
  assert.deepEqual(p.writes().at(-1), { id: 7, data: 'x' });
  p.window.OTCommands.run('cycleTab:1');
  await p.clock.tick(300);
  assert.deepEqual(p.invoked('pty_attach').map((c) => c.args.id).sort(), [7, 8, 9]);
  assert.equal(p.invoked('pty_spawn').length, 1);
  assert.equal(p.errors.length, 0);
  p.close();
});

test('an agent session made while the window starts keeps its terminal, beside every restored session', async () => {
  let answer;
  const restored = new Promise((resolve) => { answer = resolve; });
  const saved = { v: 1, active: 1, tabs: [two(pane('cid-11111111'), { uid: 'r-1', name: 'one' }), two(pane('cid-22222222'), { uid: 'r-2', name: 'two' })] };
  let p = null;
  p = windowPage({
    handlers: {
      session_restore: () => restored, session_save: () => null, api_reply: () => null,
      contents_load: () => null, contents_save: () => true, contents_delete: () => null, contents_flushed: () => null,
      // As the core answers: every terminal this window's page started, once the answer comes.
      pty_attachable: async () => {
        await restored;
        return p.invoked('pty_spawn').map((c, i) => ({ id: i + 1, pane: c.args.pane }));
      },
      pty_attach: () => null,
    },
  });
  // The agent's request reaches the page before its saved sessions do.
  await p.clock.tick(0);
  await p.emit('api', { req: 1, method: 'create_session', params: { name: 'agent' }, mode: 'full', client: 'claude-code' });
  for (let i = 0; i < 100 && !p.invoked('api_reply').length; i++) await p.clock.tick(50);
  assert.equal(p.invoked('api_reply')[0].args.result.terminal, 1);
  answer(saved);
  await p.clock.tick(300);
  await p.clock.tick(300);
  const snap = p.lastSnap ? p.lastSnap() : p.invoked('session_save').at(-1).args.state;
  assert.deepEqual(snap.tabs.map((t) => t.name), ['agent', 'one', 'two']);
  assert.equal(p.invoked('pty_attach').length, 0, 'the agent terminal is not taken by a second pane');
  assert.equal(p.rows().length, 3);
  p.close();
});
