// The frame's page logic: boot order around the terms gate, the old font-size migration, the
// announcement and toast timings, the confirmation dialog, and the `cmd` events with their
// duplicate guard. Layout and the real bridge are the windowed self-test's.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, settle, XTERM_FILES } = require('./page');

// app.js with a terms gate the test opens, fonts that load at once and no other page file.
// The table as the core serves it on this system.
const TABLE = require('./page').servedTable();
const keysState = () => ({
  table: TABLE, overrides: { bindings: {}, global: {} }, path: '~/keybindings.json', error: null,
  accels: {}, globalStatus: {}, globalsEnabled: false,
});

// registry: load the real command registry too, answering keys_get with the real table.
function page({ handlers = {}, storage, accepted = true, focused, registry = false } = {}) {
  let openGate;
  const gate = new Promise((resolve) => { openGate = resolve; });
  if (accepted) openGate();
  const p = loadPage({
    files: [...XTERM_FILES, ...(registry ? ['commands.js', 'prompts.js'] : []), 'app.js'],
    storage,
    focused,
    handlers: {
      options_get: () => ({}), options_set: () => ({}), quit_app: () => null, keys_get: keysState, ...handlers,
    },
    before(window) {
      window.OTTerms = { gate: () => gate };
      Object.defineProperty(window.document, 'fonts', {
        value: { load: () => Promise.resolve([]), check: () => true, addEventListener() {} },
      });
    },
  });
  p.openGate = async () => { openGate(); await settle(); };
  return p;
}

test('nothing past the terms gate runs before it opens', async () => {
  const p = page({ accepted: false, storage: { 'ot.font': '15' } });
  await settle();
  assert.deepEqual(p.calls, []);
  assert.equal(p.window.localStorage.getItem('ot.font'), '15');
  await p.openGate();
  // The options first, and beside them rather than a round trip later each, the saved session,
  // the terminals that ran on, the shell new terminals start and What's new after an update; then
  // the approvals that wait on this window; Recent once booted.
  assert.deepEqual(p.calls.map((c) => c.cmd),
    ['options_get', 'session_restore', 'pty_attachable', 'shell_info', 'update_whats_new', 'api_pending', 'options_set', 'history_list']);
  p.close();
});

test('the old font size moves into the options once, when it means something', async () => {
  const cases = [
    // ot.font, stored options, the font_size written (null: none)
    ['15', {}, 15],
    ['14.5', {}, 14.5],
    ['13', {}, null],                 // the default size
    ['15', { font_size: 12 }, null],  // the option wins
    ['15.3', {}, null],               // not a whole or half size
    ['40', {}, null],
    ['abc', {}, null],
    ['', {}, null],
  ];
  for (const [stored, options, written] of cases) {
    const p = page({ storage: { 'ot.font': stored }, handlers: { options_get: () => options } });
    await settle();
    const sets = p.invoked('options_set').map((c) => c.args);
    assert.deepEqual(sets, written === null ? [] : [{ key: 'font_size', value: written }], `ot.font ${stored}`);
    assert.equal(p.window.localStorage.getItem('ot.font'), null, `ot.font ${stored} is removed`);
    p.close();
  }
});

test('a failing options_get counts as no options; the sidebar follows ot.sidebar', async () => {
  for (const [stored, collapsed] of [[null, false], ['1', false], ['0', true], ['yes', false]]) {
    const p = page({ storage: stored === null ? {} : { 'ot.sidebar': stored }, handlers: { options_get: () => Promise.reject('no store') } });
    await settle();
    assert.equal(p.document.getElementById('sidebar').classList.contains('collapsed'), collapsed, `ot.sidebar ${stored}`);
    p.close();
  }
});

test('announcements: emptied first, written after 60 ms, cleared 8 s later', async () => {
  const p = page();
  await settle();
  const polite = p.document.getElementById('sr-polite');
  const alert = p.document.getElementById('sr-alert');
  p.window.OTAnnounce('Saved');
  assert.equal(polite.textContent, '');
  await p.clock.tick(59);
  assert.equal(polite.textContent, '');
  await p.clock.tick(1);
  assert.equal(polite.textContent, 'Saved');
  // The same text again is emptied first, so a screen reader reads it twice.
  p.window.OTAnnounce('Saved');
  assert.equal(polite.textContent, '');
  await p.clock.tick(60);
  assert.equal(polite.textContent, 'Saved');
  await p.clock.tick(7999);
  assert.equal(polite.textContent, 'Saved');
  await p.clock.tick(1);
  assert.equal(polite.textContent, '');

  p.window.OTAnnounce('Failed', true);
  p.window.OTAnnounce('Failed too', { assertive: true });
  await p.clock.tick(60);
  assert.deepEqual([alert.textContent, polite.textContent], ['Failed too', '']);
  p.window.OTAnnounce('');
  await p.clock.tick(100);
  assert.equal(polite.textContent, '');
  p.close();
});

test('toasts hide after their time, stay while pointed at, then leave within 2 s', async () => {
  const p = page();
  await settle();
  p.window.OTToast('Copied');
  const el = p.document.getElementById('toast');
  assert.equal(el.parentElement.id, 'frame');
  assert.equal(el.hidden, false);
  assert.equal(el.classList.contains('error'), false);
  await p.clock.tick(3199);
  assert.equal(el.hidden, false);
  await p.clock.tick(1);
  assert.equal(el.hidden, true);

  p.window.OTToast('Couldn\'t save', { error: true });
  assert.equal(el.classList.contains('error'), true);
  await p.clock.tick(60);
  assert.equal(p.document.getElementById('sr-alert').textContent, 'Couldn\'t save');
  await p.clock.tick(3000);
  el.dispatchEvent(new p.window.MouseEvent('mouseenter'));
  await p.clock.tick(10000);
  assert.equal(el.hidden, false, 'stays while the pointer is over it');
  el.dispatchEvent(new p.window.MouseEvent('mouseleave'));
  await p.clock.tick(1999);
  assert.equal(el.hidden, false);
  await p.clock.tick(1);
  assert.equal(el.hidden, true);

  // A newer toast counts its time from itself.
  p.window.OTToast('One');
  await p.clock.tick(3000);
  p.window.OTToast('Two');
  await p.clock.tick(3000);
  assert.equal(el.hidden, false);
  assert.equal(el.textContent, 'Two');
  p.close();
});

test('the confirmation dialog: Cancel first, one question at a time, each way out', async () => {
  const p = page();
  await settle();
  const { document } = p;
  const before = document.getElementById('btn-help');
  before.focus();
  const answer = p.window.OTConfirm({ title: 'Close this pane?', body: 'vim is still running.', items: ['vim', 'vim', 'less'] });
  const overlay = document.getElementById('confirm');
  assert.equal(overlay.hidden, false);
  assert.equal(document.activeElement.id, 'confirm-cancel');
  assert.equal(document.getElementById('confirm-title').textContent, 'Close this pane?');
  assert.deepEqual([...document.querySelectorAll('#confirm-list li')].map((li) => li.textContent), ['vim', 'less']);
  assert.equal(document.getElementById('confirm-ok').textContent, 'Close');
  assert.equal(p.window.OTConfirm({ title: 'Another?' }), answer, 'a second question gets the first answer');
  p.key(document.activeElement, 'Escape');
  assert.equal(await answer, false);
  assert.equal(overlay.hidden, true);
  assert.equal(document.activeElement, before);

  const ways = [
    [() => document.getElementById('confirm-ok').click(), true],
    [() => document.getElementById('confirm-cancel').click(), false],
    [() => overlay.dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true })), false],
  ];
  for (const [act, expected] of ways) {
    const asked = p.window.OTConfirm({ title: 'Quit?', ok: 'Quit' });
    assert.equal(document.getElementById('confirm-ok').textContent, 'Quit');
    act();
    assert.equal(await asked, expected);
  }
  // A click inside the dialog is no click on the backdrop.
  const asked = p.window.OTConfirm({ title: 'Still here?' });
  document.getElementById('confirm-title').dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(overlay.hidden, false);
  document.getElementById('confirm-cancel').click();
  await asked;
  p.close();
});

test('the running sentence counts every name', async () => {
  const p = page();
  await settle();
  assert.equal(p.window.OTRunning(['vim']), 'vim is still running.');
  assert.equal(p.window.OTRunning(['vim', 'vim']), '2 programs are still running.');
  assert.equal(p.window.OTRunning(['vim', 'less', 'top']), '3 programs are still running.');
  p.close();
});

test('cmd: confirmQuit asks only while programs run, and quits on Quit', async () => {
  const cases = [
    // busy answer, body of the question (null: none asked), the list shown
    [() => [], null],
    [() => Promise.reject('no terminals'), null],
    [() => ['vim'], 'vim is still running. Quitting will end it. Your windows and tabs will be back next time.', ['vim']],
    [() => ['vim', 'vim', 'less'], '3 programs are still running. Quitting will end them. Your windows and tabs will be back next time.', ['vim', 'less']],
  ];
  for (const [busy, body, list] of cases) {
    const p = page({ handlers: { pty_busy_all: busy }, registry: true });
    await settle();
    await p.emit('cmd', 'confirmQuit');
    const { document } = p;
    assert.equal(p.invoked('pty_busy_all').length, 1);
    if (body === null) {
      assert.equal(p.invoked('quit_app').length, 1);
      assert.equal(document.getElementById('confirm').hidden, true);
      p.close();
      continue;
    }
    assert.equal(p.invoked('quit_app').length, 0);
    assert.equal(document.getElementById('confirm-title').textContent, 'Quit Ombrel Terminal?');
    assert.equal(document.getElementById('confirm-body').textContent, body);
    assert.deepEqual([...document.querySelectorAll('#confirm-list li')].map((li) => li.textContent), list);
    assert.equal(document.getElementById('confirm-ok').textContent, 'Quit');
    // Asked again while the question is open: the same question, and both requests get its answer.
    await p.emit('cmd', 'confirmQuit');
    document.getElementById('confirm-ok').click();
    await settle();
    assert.equal(p.invoked('quit_app').length, 2);
    p.close();
  }
  const cancelled = page({ handlers: { pty_busy_all: () => ['top'] }, registry: true });
  await settle();
  await cancelled.emit('cmd', 'confirmQuit');
  cancelled.document.getElementById('confirm-cancel').click();
  await settle();
  assert.equal(cancelled.invoked('quit_app').length, 0);
  cancelled.close();
});

test('cmd: agentsKilled tells and hides the chip', async () => {
  const p = page({ registry: true });
  await settle();
  const chip = p.document.getElementById('status-agents');
  for (const wasHidden of [false, true]) {
    chip.hidden = wasHidden;
    await p.emit('cmd', 'agentsKilled');
    assert.equal(chip.hidden, true);
    assert.equal(p.document.getElementById('toast').textContent, 'All agents disconnected.');
  }
  p.close();
});

test('cmd: the menu runs the page commands; internal ids and stray payloads', async () => {
  const p = page({ registry: true });
  await settle();
  await p.emit('cmd', 'minimize');
  await p.emit('cmd', 'zoomWindow');
  assert.deepEqual(p.windowOps.filter((o) => o === 'minimize' || o === 'toggleMaximize'), ['minimize', 'toggleMaximize']);
  await p.emit('cmd', 'confirmQuit');
  await p.emit('cmd', 'confirmQuit');
  await p.emit('cmd', { id: 'minimize' });
  assert.equal(p.invoked('quit_app').length, 2);
  assert.equal(p.windowOps.filter((o) => o === 'minimize').length, 1);
  p.close();
});

test('the window chrome: buttons reach the window, focus and full screen mark the page', async () => {
  const p = page({ focused: false, registry: true });
  await settle();
  const { document, window } = p;
  document.getElementById('btn-zoom').click();
  document.getElementById('btn-close').click();
  await settle();
  assert.ok(p.windowOps.includes('toggleMaximize'));
  assert.ok(p.windowOps.includes('close'));
  assert.equal(document.body.classList.contains('window-blurred'), true);
  window.dispatchEvent(new window.Event('focus'));
  assert.equal(document.body.classList.contains('window-blurred'), false);
  window.dispatchEvent(new window.Event('blur'));
  assert.equal(document.body.classList.contains('window-blurred'), true);
  const menu = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  document.getElementById('workspace').dispatchEvent(menu);
  assert.equal(menu.defaultPrevented, true);
  // The shortcuts list closes on its backdrop and on Escape.
  const help = document.getElementById('help');
  help.hidden = false;
  help.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(help.hidden, true);
  help.hidden = false;
  p.key(document.body, 'Escape');
  assert.equal(help.hidden, true);
  p.close();
});

test('without bindings every status-bar hint is hidden; with them each shows its keys', async () => {
  const bare = page();
  await settle();
  const hints = [...bare.document.querySelectorAll('.statusbar .hint')];
  assert.equal(hints.length, 6);
  assert.ok(hints.every((h) => h.hidden));
  bare.close();

  const keyed = loadPage({
    files: [...XTERM_FILES, 'app.js'],
    handlers: { options_get: () => ({}) },
    before(window) {
      window.OTTerms = { gate: () => Promise.resolve() };
      window.OTCommands = { ready: Promise.resolve(), shortcut: (id) => ({ 'split:row': '⌘D', help: '⌘/' })[id] || '' };
      Object.defineProperty(window.document, 'fonts', { value: { load: () => Promise.resolve([]), check: () => true, addEventListener() {} } });
    },
  });
  await settle();
  const shown = [...keyed.document.querySelectorAll('.statusbar .hint')].filter((h) => !h.hidden);
  assert.deepEqual(shown.map((h) => h.textContent.trim()), ['⌘D split', '⌘/ all shortcuts']);
  keyed.close();
});
