// The command registry against the real command table: display forms, events turned into steps,
// checking proposed bindings, key/mouse/wheel dispatch, chords, menu commands, saving, import
// and recording.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, UI_DIR } = require('./page');

// The table as the core serves it on this system.
const TABLE = require('./page').servedTable();
const plain = (v) => JSON.parse(JSON.stringify(v));

// A page running commands.js whose core answers keys_get/keys_set from `core`, with every
// command of the table implemented by a counter unless `implement` says otherwise.
async function page({ bindings = {}, global = {}, error = null, handlers = {}, implement = true, platform } = {}) {
  const core = { overrides: { bindings, global }, error, failSet: null };
  const reply = () => ({
    table: TABLE, overrides: plain(core.overrides), path: '/data/keybindings.json', error: core.error,
    accels: {}, globalStatus: {}, globalsEnabled: true,
  });
  const p = loadPage({
    files: ['commands.js'],
    desktop: platform ? { platform } : {},
    handlers: {
      keys_get: () => reply(),
      keys_set: ({ overrides }) => {
        if (core.failSet) throw core.failSet;
        core.overrides = plain(overrides);
        core.error = null;
        return reply();
      },
      app_command: () => null,
      ...handlers,
    },
    before(window) {
      window.toasts = [];
      window.announced = [];
      window.logged = [];
      window.OTToast = (text, isError) => window.toasts.push([text, !!isError]);
      window.OTAnnounce = (text) => window.announced.push(text);
      window.console.error = (...args) => window.logged.push(args.map(String).join(' '));
    },
  });
  p.core = core;
  p.C = p.window.OTCommands;
  p.ran = [];
  if (implement) {
    const map = {};
    for (const c of TABLE.commands) map[c.id] = () => { p.ran.push(c.id); };
    p.C.implement(map);
  }
  await p.C.ready;
  p.byId = (id) => p.document.getElementById(id);
  return p;
}

const KEY_OF_CODE = { KeyD: 'd', KeyK: 'k', KeyT: 't', KeyJ: 'j', KeyC: 'c', BracketRight: ']', ArrowLeft: 'ArrowLeft', Escape: 'Escape', ShiftLeft: 'Shift', MetaLeft: 'Meta', Tab: 'Tab' };

// Dispatches a keydown (or another key event type) and answers the event.
function key(p, code, { target, type = 'keydown', ...init } = {}) {
  const e = new p.window.KeyboardEvent(type, {
    code, key: KEY_OF_CODE[code] || code, bubbles: true, cancelable: true, ...init,
  });
  (target || p.document.body).dispatchEvent(e);
  return e;
}

function mouse(p, type, button, init = {}) {
  const e = new p.window.MouseEvent(type, { button, bubbles: true, cancelable: true, ...init });
  p.document.body.dispatchEvent(e);
  return e;
}

function wheel(p, init, target) {
  const e = new p.window.WheelEvent('wheel', { bubbles: true, cancelable: true, ...init });
  (target || p.document.body).dispatchEvent(e);
  return e;
}

// How many events of a type reached the element itself (the terminal widget's view).
function reached(el, type) {
  const seen = [];
  el.addEventListener(type, (e) => seen.push(e));
  return seen;
}

// The Mac's writing, glyphs and their spoken names; this platform's is in the test below.
test('canonical, shown, spoken forms and caps', async () => {
  const p = await page({ platform: 'mac' });
  const { C } = p;
  const cases = [
    // text, canonical, shown, spoken
    ['cmd+shift+d', 'Shift+Cmd+D', '⇧⌘D', 'Shift Command D'],
    ['Command+Option+ArrowLeft', 'Alt+Cmd+Left', '⌥⌘←', 'Option Command Left Arrow'],
    ['Cmd+K Cmd+T', 'Cmd+K Cmd+T', '⌘K ⌘T', 'Command K, then Command T'],
    ['Alt+MouseMiddle', 'Alt+MouseMiddle', '⌥ Middle click', 'Option Middle click'],
    ['MouseMiddle', 'MouseMiddle', 'Middle click', 'Middle click'],
    ['Cmd+WheelUp', 'Cmd+WheelUp', '⌘ Wheel up', 'Command Wheel up'],
    ['Cmd+-', 'Cmd+-', '⌘−', 'Command Minus'],
    ['Ctrl+Shift+[', 'Ctrl+Shift+[', '⌃⇧[', 'Control Shift Left Bracket'],
    ['numsubtract', 'NumSubtract', 'Keypad −', 'Keypad Minus'],
    ['NumMultiply', 'NumMultiply', 'Keypad ×', 'Keypad Times'],
    ['NumEnter', 'NumEnter', 'Keypad ↵', 'Keypad Enter'],
    ['fn+mouse7', 'Fn+Mouse7', 'fn Mouse button 7', 'Function Mouse button 7'],
    ['Cmd+Backspace', 'Cmd+Backspace', '⌘⌫', 'Command Delete'],
    ['Alt+Delete', 'Alt+Delete', '⌥⌦', 'Option Forward Delete'],
    ['Shift+PageUp', 'Shift+PageUp', '⇧PgUp', 'Shift Page Up'],
    ['esc', 'Escape', 'esc', 'Escape'],
    ['Cmd+§', 'Cmd+§', '⌘§', 'Command Section'],
    ['Cmd+K Alt+MouseMiddle', null, null, null],
  ];
  for (const [text, canon, shown, said] of cases) {
    assert.equal(C.canonical(text), canon, text);
    if (canon === null) continue;
    assert.equal(C.format(text), shown, text);
    assert.equal(C.spoken(text), said, text);
  }
  assert.deepEqual(plain(C.caps('Shift+Cmd+Left')), [[
    { text: '⇧', symbol: true }, { text: '⌘', symbol: true }, { text: '←', symbol: true }]]);
  assert.deepEqual(plain(C.caps('Fn+K Cmd+T')), [
    [{ text: 'fn', symbol: false }, { text: 'K', symbol: false }],
    [{ text: '⌘', symbol: true }, { text: 'T', symbol: false }]]);
  p.close();
});

test('events become steps by their key position, with the fn rule, buttons and wheel', async () => {
  const p = await page();
  const fn = (k) => k === 'Fn';
  const cases = [
    // event-like, step text or null
    [{ type: 'keydown', code: 'KeyD', key: '∂', altKey: true }, 'Alt+D'],
    [{ type: 'keydown', code: 'Digit1', key: '!', shiftKey: true, metaKey: true }, 'Shift+Cmd+1'],
    [{ type: 'keydown', code: 'Numpad5', key: '5' }, 'Num5'],
    [{ type: 'keydown', code: 'IntlBackslash', key: '§' }, '§'],
    [{ type: 'keydown', code: 'NumLock', key: 'Clear' }, 'NumClear'],
    [{ type: 'keydown', code: 'Insert', key: 'Insert' }, 'Help'],
    [{ type: 'keydown', code: 'F13', key: 'F13' }, 'F13'],
    [{ type: 'keydown', code: 'Enter', key: 'Enter', ctrlKey: true }, 'Ctrl+Enter'],
    [{ type: 'keydown', code: 'MediaPlayPause', key: 'MediaPlayPause' }, 'MediaPlayPause'],
    [{ type: 'keydown', code: '', key: ' ' }, 'Space'],
    [{ type: 'keydown', key: 'a', metaKey: true }, 'Cmd+A'],
    [{ type: 'keydown', code: 'KeyA', key: 'a', getModifierState: fn }, 'Fn+A'],
    [{ type: 'keydown', code: 'ArrowUp', key: 'ArrowUp', getModifierState: fn }, 'Up'],
    [{ type: 'keydown', code: 'F5', key: 'F5', getModifierState: fn }, 'F5'],
    [{ type: 'keydown', code: 'ShiftLeft', key: 'Shift', shiftKey: true }, null],
    [{ type: 'keydown', code: 'CapsLock', key: 'CapsLock' }, null],
    [{ type: 'keydown', code: 'AltRight', key: 'AltGraph' }, null],
    [{ type: 'pointerdown', button: 1, altKey: true }, 'Alt+MouseMiddle'],
    [{ type: 'mousedown', button: 3 }, 'MouseBack'],
    [{ type: 'auxclick', button: 4 }, 'MouseForward'],
    [{ type: 'pointerdown', button: 5 }, 'Mouse6'],
    [{ type: 'pointerdown', button: 0 }, null],
    [{ type: 'pointerdown', button: 2 }, null],
    [{ type: 'wheel', deltaY: -3, metaKey: true }, 'Cmd+WheelUp'],
    [{ type: 'wheel', deltaX: 5, deltaY: 1 }, 'WheelRight'],
    [{ type: 'wheel', deltaX: -2, deltaY: 2 }, 'WheelDown'],
    [{ type: 'wheel', deltaY: 0 }, null],
  ];
  for (const [event, expected] of cases) {
    const step = p.C.stepFromKey(event);
    const text = step ? `${step.mods.map((m) => `${m}+`).join('')}${step.key}` : null;
    assert.equal(text, expected, JSON.stringify(event));
  }
  p.close();
});

test('checking proposed bindings', async () => {
  const p = await page();
  const { C } = p;
  const cases = [
    // id, text, options, expected fields
    ['find', 'Cmd+D', {}, { conflicts: 'Super+D is already Split Right', confirm: 1 }],
    ['find', 'Cmd+Tab', {}, { confirm: 1, printable: false, cost: null }],
    ['find', 'Cmd+Tab', { recorded: true }, {
      confirm: 0, note: "Your desktop normally uses Super+Tab (it switches apps), but it reached Ombrel, so it's free on this computer." }],
    ['find', 'Cmd+C', {}, { error: "Super+C is Copy, built into the window’s menus. It can't be changed." }],
    ['copy', 'Cmd+C', {}, { error: 'Super+C is already Copy.' }],
    ['find', 'Alt+Cmd+H', {}, { error: "Alt+Super+H is Hide Others in the Ombrel Terminal menu. It can't be changed." }],
    ['find', 'WheelUp', {}, { error: 'The wheel needs a modifier (for example Ctrl+Wheel up), or it would stop scrolling.' }],
    ['find', 'Cmd+F', {}, { error: 'Super+F is already bound to Find….' }],
    ['find', 'Cmd+Nope+F', {}, { error: '“Cmd+Nope+F” isn\'t a key binding. Examples: Shift+Cmd+D, Cmd+K Cmd+T, Alt+MouseMiddle, Cmd+WheelUp.' }],
    ['find', 'J', {}, { printable: true, confirm: 1, cost: 'Typing J would run the command instead of typing it. This key will no longer reach the terminal.' }],
    ['find', 'Shift+Cmd+J', {}, { printable: false, confirm: 0, cost: null }],
    ['find', 'Ctrl+R', {}, { cost: 'Shells and programs such as vim, emacs and less use Ctrl keys. This key will no longer reach the terminal.' }],
    ['find', 'Alt+F', {}, { cost: 'Alt keys move and edit by words in the shell. This key will no longer reach the terminal.' }],
    ['find', 'Alt+Home', {}, { cost: null }],
    ['find', 'F6', {}, { cost: 'Programs such as htop and mc use F-keys. This key will no longer reach the terminal.' }],
    ['find', 'Shift+Tab', {}, { cost: 'The terminal needs Tab. This key will no longer reach the terminal.' }],
    ['find', 'Cmd+J', {}, { cost: null, conflicts: '' }],
    ['find', 'Cmd+K', {}, { conflicts: 'Super+K is already Clear Terminal' }],
    ['find', 'Cmd+K Cmd+T', {}, { conflicts: 'Super+K is already Clear Terminal' }],
    ['showOmbrel', 'Shift+K', { global: true }, { error: 'A global hotkey needs Ctrl, Alt or Super (or an F-key), or it would take that key from every app.' }],
    ['showOmbrel', 'Cmd+K Cmd+T', { global: true }, { error: 'A global hotkey must be one key with modifiers: no chord, mouse button, wheel or fn.' }],
    ['showOmbrel', 'Cmd+Space', { global: true }, { error: 'Your desktop uses Super+Space: it switches the input source.' }],
    ['showOmbrel', 'Ctrl+Alt+Cmd+Q', { global: true }, { conflicts: '', confirm: 0, cost: null }],
    ['showOmbrel', 'F5', { global: true }, { conflicts: '' }],
    ['newTab', 'Cmd+T', { global: true }, { conflicts: 'Super+T is already New Session' }],
  ];
  for (const [id, text, options, want] of cases) {
    const r = C.check(id, text, options);
    const label = `${id} ${text} ${JSON.stringify(options)}`;
    if ('error' in want) {
      assert.equal(r.error, want.error, label);
      continue;
    }
    assert.equal(r.error, undefined, `${label}: ${r.error}`);
    assert.equal(r.binding, C.canonical(text), label);
    if ('conflicts' in want) assert.equal(C.conflictText(r.conflicts), want.conflicts, label);
    if ('confirm' in want) assert.equal(r.confirm.length, want.confirm, label);
    if ('printable' in want) assert.equal(r.printable, want.printable, label);
    if ('cost' in want) assert.equal(r.cost, want.cost, label);
    if ('note' in want) assert.equal(r.note, want.note, label);
  }
  assert.equal(C.check('find', 'Cmd+Tab').confirm[0],
    'Your desktop uses Super+Tab: it switches apps, so Ombrel usually never sees it. It only works if that shortcut is off in the desktop’s keyboard settings.');
  assert.equal(C.check('find', 'J').confirm[0],
    "J types a character. Bound to a command, it won't type anything in the terminal or anywhere else.");
  p.close();
});

test('keys: unbound ones reach the terminal; bound ones run and never reach it', async () => {
  const p = await page();
  const term = p.document.createElement('textarea');
  term.className = 'xterm-helper-textarea';
  p.document.body.append(term);
  term.focus();
  const seen = reached(term, 'keydown');

  const ctrlC = key(p, 'KeyC', { target: term, ctrlKey: true });
  assert.equal(p.C.handled(ctrlC), false);
  assert.equal(ctrlC.defaultPrevented, false);
  assert.equal(seen.length, 1);

  const cmdD = key(p, 'KeyD', { target: term, metaKey: true });
  assert.equal(p.C.handled(cmdD), true);
  assert.equal(cmdD.defaultPrevented, true);
  assert.equal(seen.length, 1, 'the terminal never saw Super+D');
  assert.deepEqual(p.ran, ['split:row']);

  // A terminal-only command acts while the terminal has the keyboard, else the key goes on.
  key(p, 'ArrowLeft', { target: term, metaKey: true });
  assert.deepEqual(p.ran.slice(1), ['lineStart']);
  term.blur();
  const elsewhere = key(p, 'ArrowLeft', { metaKey: true });
  assert.equal(p.C.handled(elsewhere), false);

  // Text fields and open dialogs keep their keys.
  const input = p.document.createElement('input');
  p.document.body.append(input);
  input.focus();
  assert.equal(p.C.handled(key(p, 'KeyD', { target: input, metaKey: true })), false);
  input.blur();
  p.byId('help').hidden = false;
  assert.equal(p.C.handled(key(p, 'KeyD', { metaKey: true })), false);
  p.byId('help').hidden = true;
  assert.deepEqual(p.ran, ['split:row', 'lineStart']);

  // Input methods are left alone.
  assert.equal(p.C.handled(key(p, 'KeyD', { metaKey: true, isComposing: true })), false);
  assert.equal(p.C.handled(key(p, 'KeyD', { metaKey: true, keyCode: 229 })), false);
  p.close();
});

test('auto-repeat runs repeat commands again, others once', async () => {
  const p = await page();
  for (const repeat of [false, true, true]) key(p, 'BracketRight', { shiftKey: true, metaKey: true, repeat });
  for (const repeat of [false, true, true]) {
    const e = key(p, 'KeyD', { metaKey: true, repeat });
    assert.equal(p.C.handled(e), true, 'a held key is still taken');
  }
  assert.deepEqual(p.ran, ['cycleTab:1', 'cycleTab:1', 'cycleTab:1', 'split:row']);
  p.close();
});

test('running: app commands go to the core; failures and missing actions toast', async () => {
  const p = await page({ implement: false });
  p.C.implement({ 'split:row': () => { throw new Error('no room'); }, clear: () => Promise.reject('busy') });
  key(p, 'KeyN', { key: 'n', metaKey: true });
  await p.clock.tick(0);
  assert.deepEqual(p.invoked('app_command').map((c) => c.args), [{ id: 'newWindow' }]);
  assert.equal(await p.C.run('split:row'), false);
  assert.equal(await p.C.run('clear'), false);
  assert.equal(await p.C.run('find'), false);
  assert.equal(await p.C.run('noSuchCommand'), false);
  assert.deepEqual(p.window.toasts, [
    ['Split Right: no room', true], ['Clear Terminal: busy', true], ['Find…: not available here', true]]);
  p.C.implement({ find: () => 'done' });
  assert.equal(await p.C.run('find'), true);
  assert.equal(p.C.implemented('find'), true);
  assert.equal(p.C.implemented('quit'), true, 'an app command needs no implementation');
  assert.equal(p.C.implemented('clear'), true);
  assert.equal(p.C.implemented('recent'), false);
  p.close();
});

test('commands of scripts loaded later: asked for first, they load them once, then run', async () => {
  const p = await page({ implement: false });
  let loads = 0;
  let arrive = null;
  p.C.implementLater(() => {
    loads++;
    return new Promise((resolve) => { arrive = resolve; });
  });
  // A key and a run both asked while the scripts are on their way.
  const byKey = p.C.run('help');
  const byRun = p.C.run('keybindings');
  await p.clock.tick(0);
  assert.equal(loads, 1, 'one load for both');
  p.C.implement({ help: () => { p.ran.push('help'); }, keybindings: () => { p.ran.push('keybindings'); } });
  arrive();
  assert.deepEqual([await byKey, await byRun], [true, true]);
  assert.deepEqual(p.ran.sort(), ['help', 'keybindings']);
  // Once they are in, a command still missing is reported as before, with no further load.
  assert.equal(await p.C.run('find'), false);
  assert.equal(loads, 1);
  assert.deepEqual(p.window.toasts, [['Find…: not available here', true]]);
  p.close();
});

test('chords: the first step waits 2 s with a hint; the chord wins over its prefix', async () => {
  const p = await page({ bindings: { newTerminal: ['Cmd+K Cmd+T'] } });
  assert.deepEqual(plain(p.C.clashes()), [{ binding: 'Cmd+K', ids: ['clear', 'newTerminal'], prefix: true }]);

  const first = key(p, 'KeyK', { metaKey: true });
  assert.equal(p.C.handled(first), true);
  const hint = p.byId('chord-hint');
  assert.equal(hint.parentElement, p.byId('frame'));
  assert.equal(hint.className, 'chord-hint');
  assert.equal(hint.getAttribute('aria-hidden'), 'true');
  assert.equal(hint.hidden, false);
  assert.equal(hint.textContent, 'Super+K … waiting for the second key');
  assert.deepEqual(p.window.announced, ['Super K, waiting for the second key']);
  key(p, 'KeyK', { metaKey: true, repeat: true });
  assert.equal(hint.hidden, false, 'holding the first key is no second key');
  key(p, 'KeyT', { metaKey: true });
  assert.deepEqual(p.ran, ['newTerminal']);
  assert.equal(hint.hidden, true);

  key(p, 'KeyK', { metaKey: true });
  const wrong = key(p, 'KeyJ', { metaKey: true });
  assert.equal(p.C.handled(wrong), true);
  assert.equal(p.window.announced.at(-1), "Super K, then Super J isn't bound to anything.");
  assert.deepEqual(p.ran, ['newTerminal']);

  // After 2 s the pending step is gone; ⌘T is then New Session on its own.
  key(p, 'KeyK', { metaKey: true });
  await p.clock.tick(1999);
  assert.equal(hint.hidden, false);
  await p.clock.tick(1);
  assert.equal(hint.hidden, true);
  key(p, 'KeyT', { metaKey: true });
  assert.deepEqual(p.ran, ['newTerminal', 'newTab']);

  // Losing the window's focus drops the first step too.
  key(p, 'KeyK', { metaKey: true });
  p.window.dispatchEvent(new p.window.Event('blur'));
  assert.equal(hint.hidden, true);
  key(p, 'KeyT', { metaKey: true });
  assert.deepEqual(p.ran, ['newTerminal', 'newTab', 'newTab']);
  p.close();
});

test('a bound middle click runs once across its whole press; unbound buttons pass', async () => {
  const p = await page({ bindings: { 'split:row': ['Cmd+D', 'MouseMiddle'] } });
  const hooked = [];
  p.C.beforeMouse((e) => { hooked.push(e.type); throw new Error('ignored'); });
  const events = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'auxclick'].map((t) => mouse(p, t, 1));
  assert.ok(events.every((e) => p.C.handled(e) && e.defaultPrevented), 'every part of the press is taken');
  assert.deepEqual(p.ran, ['split:row']);
  assert.deepEqual(hooked, ['pointerdown']);
  await p.clock.tick(30);
  assert.equal(p.C.handled(mouse(p, 'auxclick', 1)), false, 'the swallowing ends 30 ms after the release');

  // A new press runs again, even when the last one's release never came.
  mouse(p, 'pointerdown', 1);
  mouse(p, 'pointerdown', 1);
  assert.deepEqual(p.ran, ['split:row', 'split:row', 'split:row']);

  assert.equal(p.C.handled(mouse(p, 'pointerdown', 3)), false, 'MouseBack is unbound');
  assert.equal(p.C.handled(mouse(p, 'pointerdown', 0)), false);
  p.byId('help').hidden = false;
  assert.equal(p.C.handled(mouse(p, 'pointerdown', 1)), false, 'an open dialog keeps its clicks');
  assert.equal(p.ran.length, 3);
  p.close();
});

test('wheel: a notch runs once; a trackpad stroke once, then every 100 px', async () => {
  const p = await page({ bindings: { 'font:1': ['Cmd+=', 'Shift+Cmd+=', 'Cmd+WheelUp'] } });
  const plainWheel = wheel(p, { deltaY: -3, deltaMode: 1 });
  assert.equal(plainWheel.defaultPrevented, false, 'a plain wheel scrolls');
  assert.equal(wheel(p, { deltaY: 3, deltaMode: 1, metaKey: true }).defaultPrevented, false, 'WheelDown is unbound');

  const notch = wheel(p, { deltaY: -3, deltaMode: 1, metaKey: true });
  assert.equal(notch.defaultPrevented, true);
  assert.deepEqual(p.ran, ['font:1']);

  await p.clock.tick(300);
  p.ran.length = 0;
  for (let i = 0; i < 35; i++) {
    wheel(p, { deltaY: -10, deltaMode: 0, metaKey: true });
    await p.clock.tick(16);
  }
  assert.equal(p.ran.length, 4);
  p.close();
});

test('menu commands: internal handlers, and one run when a key and the menu both report it', async () => {
  const p = await page();
  const internal = [];
  p.C.internal({ confirmQuit: () => internal.push('confirmQuit') });
  await p.emit('cmd', 'confirmQuit');
  assert.deepEqual(internal, ['confirmQuit']);
  assert.deepEqual(p.ran, []);

  key(p, 'KeyD', { metaKey: true });
  await p.clock.tick(499);
  await p.emit('cmd', 'split:row');
  assert.deepEqual(p.ran, ['split:row'], 'the menu echo is dropped');
  await p.emit('cmd', 'split:row');
  assert.deepEqual(p.ran, ['split:row', 'split:row'], 'a second menu choice runs');

  key(p, 'KeyD', { metaKey: true });
  await p.clock.tick(500);
  await p.emit('cmd', 'split:row');
  assert.equal(p.ran.length, 4);
  await p.emit('cmd', 'noSuchCommand');
  assert.equal(p.ran.length, 4);
  p.close();
});

test('the same binding for two commands: the earlier one in the table keeps it', async () => {
  const p = await page({ bindings: { find: ['Cmd+F', 'cmd+d'] } });
  assert.deepEqual(plain(p.C.clashes()), [{ binding: 'Cmd+D', ids: ['split:row', 'find'], prefix: false }]);
  assert.equal(p.C.lookup('cmd+d'), 'split:row');
  key(p, 'KeyD', { metaKey: true });
  assert.deepEqual(p.ran, ['split:row']);
  assert.deepEqual(plain(p.C.userBindings('find')), ['Cmd+F', 'Cmd+D']);
  assert.equal(p.C.isModified('find'), true);
  assert.equal(p.C.isModified('split:row'), false);
  assert.deepEqual(plain(p.C.bindingsOf('copy')), ['Ctrl+Shift+C', 'Cmd+C']);
  assert.equal(p.C.lookup('Cmd+C'), null, 'the menu handles fixed bindings');
  p.close();
});

test('saving keeps only differences from the defaults', async () => {
  const p = await page();
  const { C } = p;
  const sent = () => p.invoked('keys_set').at(-1).args.overrides;
  let changes = 0;
  const off = C.onChange(() => { changes++; });

  await C.addBinding('find', C.check('find', 'Cmd+D'));
  assert.deepEqual(sent(), { bindings: { 'split:row': ['Ctrl+Shift+D'], find: ['Ctrl+Shift+F', 'Cmd+F', 'Cmd+D'] }, global: {} });
  assert.equal(C.lookup('Cmd+D'), 'find');
  assert.deepEqual(plain(C.resetPlan('split:row')), [{ binding: 'Cmd+D', ids: ['find'] }]);

  await C.resetCommand('split:row');
  assert.deepEqual(sent(), { bindings: {}, global: {} }, 'Find is back to its defaults, so it is left out too');
  assert.equal(C.lookup('Cmd+D'), 'split:row');

  await C.addBinding('split:row', C.check('split:row', 'Cmd+E'), { replace: 'cmd+d' });
  assert.deepEqual(sent(), { bindings: { 'split:row': ['Ctrl+Shift+D', 'Cmd+E'] }, global: {} });
  await C.removeBinding('split:row', 'Cmd+E');
  assert.deepEqual(sent(), { bindings: { 'split:row': ['Ctrl+Shift+D'] }, global: {} });

  await C.addBinding('newTab', C.check('newTab', 'Ctrl+Alt+Cmd+T', { global: true }), { global: true });
  assert.deepEqual(sent().global, { newTab: ['Ctrl+Alt+Cmd+T'] });
  assert.deepEqual(plain(C.globalsOf('newTab')), ['Ctrl+Alt+Cmd+T']);
  assert.equal(C.exportText(), `${JSON.stringify(sent(), null, 2)}\n`);
  await C.removeBinding('newTab', 'Ctrl+Alt+Cmd+T', { global: true });
  assert.deepEqual(sent().global, {});

  // A refused save leaves everything as it was.
  p.core.failSet = 'Couldn\'t save keybindings.json: disk full';
  await assert.rejects(C.addBinding('find', C.check('find', 'Cmd+J')), (e) => e === p.core.failSet);
  assert.equal(C.lookup('Cmd+J'), null);
  p.core.failSet = null;

  await C.resetAll();
  assert.deepEqual(sent(), { bindings: {}, global: {} });
  assert.equal(changes, 7);
  off();
  await C.resetAll();
  assert.equal(changes, 7);
  p.close();
});

test('importText reads bindings without saving and says what it left out', async () => {
  const p = await page();
  const { C } = p;
  assert.match(C.importText('{nope').error, /^That isn't JSON: /);
  for (const text of ['[]', '5', 'null', '{"bindings": 5}']) {
    assert.equal(C.importText(text).error, 'Expected an object like {"bindings": {"split:row": ["Cmd+E"]}}.', text);
  }
  const r = C.importText(JSON.stringify({
    bindings: {
      'split:row': ['cmd+e', 'Cmd+E', 'Cmd+Nope+E', 7],
      'split:col': [],
      find: ['Cmd+'],
      clear: 'Cmd+K',
      ghost: ['Cmd+G'],
      'font:1': ['F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9'],
    },
    global: { showOmbrel: ['Shift+K', 'Ctrl+Alt+Cmd+Q'], find: ['Cmd+F'], newTab: ['Cmd+K Cmd+T'] },
  }));
  assert.deepEqual(plain(r.overrides), {
    bindings: { 'split:row': ['Cmd+E'], 'split:col': [], 'font:1': ['F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8'] },
    global: { showOmbrel: ['Ctrl+Alt+Cmd+Q'] },
  });
  assert.deepEqual(plain(r.dropped), [
    'Split Right: “Cmd+Nope+E” isn\'t a key binding',
    'Split Right: “7” isn\'t a key binding',
    'Find…: “Cmd+” isn\'t a key binding',
    'Clear Terminal: not a list',
    'unknown command “ghost”',
    'Show Ombrel Terminal: A global hotkey needs Ctrl, Alt or Super (or an F-key), or it would take that key from every app.',
    "Find… can't have a global hotkey",
    'New Session: A global hotkey must be one key with modifiers: no chord, mouse button, wheel or fn.',
  ]);
  // A bare object is the bindings section; the person's current hot keys don't block a re-import.
  assert.deepEqual(plain(C.importText('{"find": ["Cmd+J"]}').overrides), { bindings: { find: ['Cmd+J'] }, global: {} });
  await C.addBinding('showOmbrel', C.check('showOmbrel', 'Ctrl+Alt+Cmd+Q', { global: true }), { global: true });
  const again = C.importText(C.exportText());
  assert.deepEqual(plain(again), { overrides: { bindings: {}, global: { showOmbrel: ['Ctrl+Alt+Cmd+Q'] } }, dropped: [] });
  assert.equal(p.invoked('keys_set').length, 1, 'reading saves nothing');
  p.close();
});

test('recording takes keys, buttons and wheel instead of running them', async () => {
  const p = await page();
  const zone = p.document.createElement('div');
  p.document.body.append(zone);
  const got = [];
  const start = () => p.C.record({
    zone,
    step: (text) => got.push(['step', text]),
    preview: (held) => got.push(['preview', held.shown]),
    end: (reason) => got.push(['end', reason]),
    pass: (e) => e.key === 'Tab' && !e.metaKey,
  });
  start();
  assert.equal(p.C.recording(), true);
  const shift = key(p, 'ShiftLeft', { shiftKey: true });
  assert.equal(p.C.handled(shift), true);
  key(p, 'MetaLeft', { shiftKey: true, metaKey: true });
  const d = key(p, 'KeyD', { shiftKey: true, metaKey: true });
  key(p, 'KeyD', { shiftKey: true, metaKey: true, repeat: true });
  assert.equal(p.C.handled(d), true);
  assert.equal(p.C.handled(key(p, 'KeyD', { type: 'keyup', shiftKey: true, metaKey: true })), true);
  assert.equal(p.C.handled(key(p, 'Tab')), false, 'the pass-through test lets Tab go');
  assert.deepEqual(p.ran, [], 'nothing runs while recording');

  mouse(p, 'pointerdown', 1);
  assert.equal(p.C.handled(mouse(p, 'mouseup', 1)), true);
  wheel(p, { deltaY: -3, deltaMode: 1, ctrlKey: true }, zone);
  await p.clock.tick(100);
  wheel(p, { deltaY: -3, deltaMode: 1, ctrlKey: true }, zone);
  assert.equal(wheel(p, { deltaY: -3, deltaMode: 1, ctrlKey: true }).defaultPrevented, false, 'outside the zone');

  const esc = key(p, 'Escape');
  assert.equal(p.C.handled(esc), true);
  assert.equal(p.C.recording(), false);
  assert.deepEqual(got, [
    ['preview', 'Shift+'], ['preview', 'Shift+Super+'], ['step', 'Shift+Cmd+D'], ['step', 'MouseMiddle'], ['step', 'Ctrl+WheelUp'],
    ['end', 'cancel']]);

  // macOS taking a held combination, a replacement and a stop each end it with their reason.
  got.length = 0;
  start();
  key(p, 'MetaLeft', { metaKey: true });
  p.window.dispatchEvent(new p.window.Event('blur'));
  start();
  start();
  p.C.stopRecording();
  assert.deepEqual(got.filter((g) => g[0] === 'end'), [['end', 'system'], ['end', 'replaced'], ['end', 'stopped']]);
  key(p, 'KeyD', { metaKey: true });
  assert.deepEqual(p.ran, ['split:row']);
  p.close();
});

test('loading: hints follow the bindings, a new error toasts once, listeners all run', async () => {
  const p = await page({ error: 'Left out of keybindings.json: unknown command "x"' });
  const { C } = p;
  assert.deepEqual(p.window.toasts, [['Left out of keybindings.json: unknown command "x"', true]]);
  const kbd = p.document.querySelector('kbd[data-cmd-keys="split:row"]');
  assert.equal(kbd.textContent, 'Ctrl+Shift+D');
  const button = p.document.createElement('button');
  p.document.body.append(button);
  C.decorate(button, 'split:row', 'Split');
  assert.equal(button.title, 'Split (Ctrl+Shift+D)');
  assert.equal(button.getAttribute('aria-label'), 'Split (Ctrl+Shift+D)');
  const quiet = C.decorate(p.document.createElement('button'), 'split:row', 'Split', { keepLabel: true });
  assert.equal(quiet.hasAttribute('aria-label'), false);

  const heard = [];
  C.onChange(() => { throw new Error('broken listener'); });
  C.onChange(() => heard.push(C.shortcut('split:row')));
  p.core.overrides = { bindings: { 'split:row': [] }, global: {} };
  await p.emit('keys-changed');
  assert.deepEqual(heard, ['']);
  assert.ok(p.window.logged.some((line) => line.includes('broken listener')));
  assert.equal(p.window.toasts.length, 1, 'the same error is not shown again');
  assert.equal(kbd.textContent, '');
  assert.equal(kbd.closest('.hint').hidden, true);
  assert.equal(button.title, 'Split');
  assert.equal(C.hint('Split', 'split:row'), 'Split');
  assert.equal(C.info().error, 'Left out of keybindings.json: unknown command "x"');
  assert.equal(C.info().path, '/data/keybindings.json');
  p.close();
});

test('a first load that fails is logged; the registry still settles and works later', async () => {
  let fail = true;
  const p = await page({ handlers: { keys_get: () => { if (fail) throw 'core gone'; return { table: TABLE, overrides: { bindings: {}, global: {} } }; } } });
  assert.ok(p.window.logged.some((line) => line.startsWith('key bindings:') && line.includes('core gone')));
  assert.equal(p.C.list().length, 0);
  assert.equal(p.C.handled(key(p, 'KeyD', { metaKey: true })), false);
  fail = false;
  await p.emit('keys-changed');
  assert.equal(p.C.list().length, TABLE.commands.length);
  key(p, 'KeyD', { metaKey: true });
  assert.deepEqual(p.ran, ['split:row']);
  p.close();
});
