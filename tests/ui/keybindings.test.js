// The Key Bindings panel on the real command registry and Options panel, its core answering like
// the key-bindings store: rows, groups, search, names, keyboard movement, recording, typing,
// conflicts, locked chips, each action's texts and failures, and the Keyboard Shortcuts list.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, servedTable } = require('./page');

// The table as the core serves it on this system.
const TABLE = servedTable();
const plain = (v) => JSON.parse(JSON.stringify(v));
const CODE_KEY = { KeyD: 'd', KeyF: 'f', KeyJ: 'j', KeyK: 'k', KeyT: 't', Escape: 'Escape', Enter: 'Enter',
  ArrowDown: 'ArrowDown', ArrowUp: 'ArrowUp', ArrowRight: 'ArrowRight', ArrowLeft: 'ArrowLeft', Backspace: 'Backspace', Tab: 'Tab' };

// A page with commands.js, options.js and keybindings.js; `core` keeps the overrides as the
// store does and answers the panel's other commands from `handlers`.
async function page({ bindings = {}, global = {}, status = {}, enabled = true, handlers = {}, answer = true } = {}) {
  const core = { overrides: { bindings, global }, failSet: null };
  const reply = () => ({
    table: TABLE, overrides: plain(core.overrides), path: '/data/keybindings.json', error: null, accels: {},
    // A store on a desktop without hot keys records its reason for each one.
    globalStatus: core.statusFor
      ? Object.fromEntries(Object.values(core.overrides.global).flat().map((b) => [b, core.statusFor])) : status,
    globalsEnabled: enabled,
  });
  const p = loadPage({
    files: ['commands.js', 'options.js', 'keybindings.js'],
    handlers: {
      keys_get: () => reply(),
      keys_set: ({ overrides }) => {
        if (core.failSet) throw core.failSet;
        core.overrides = plain(overrides);
        return reply();
      },
      options_get: () => ({}),
      ...handlers,
    },
    before(window) {
      window.toasts = [];
      window.announced = [];
      window.asked = [];
      window.OTToast = (text, opts) => window.toasts.push([text, !!(opts && opts.error)]);
      window.OTAnnounce = (text) => window.announced.push(text);
      window.OTConfirm = (q) => { window.asked.push(q); return Promise.resolve(p.answer); };
    },
  });
  p.answer = answer;
  p.core = core;
  p.C = p.window.OTCommands;
  p.K = p.window.OTKeys;
  await p.C.ready;
  await p.clock.tick(0);
  p.$ = (sel) => p.document.querySelector(sel);
  p.$$ = (sel) => [...p.document.querySelectorAll(sel)];
  p.row = (id) => p.$$('.keys-row').find((r) => r.dataset.id === id && !r.closest('[hidden]'));
  p.key = (code, init = {}, target) => {
    const e = new p.window.KeyboardEvent('keydown', { code, key: CODE_KEY[code] || code, bubbles: true, cancelable: true, ...init });
    (target || p.document.activeElement || p.document.body).dispatchEvent(e);
    return e;
  };
  p.message = () => { const m = p.$('.keys-msg'); return m ? m.textContent : null; };
  return p;
}

test('rows and groups: tabs per category, names, locked chips, the global control and numbered sets', async () => {
  const p = await page({ global: { newTab: ['Ctrl+Alt+T'] }, status: { 'Ctrl+Alt+T': 'the desktop refused it (taken); another app may use it' } });
  await p.K.open();
  assert.equal(p.document.activeElement, p.$('#keys-search'));
  assert.deepEqual(p.$$('[role="tab"]').map((t) => t.textContent.replace(/[^A-Za-z ]/g, '').trim()), TABLE.categories);
  assert.equal(p.K.category(), 'Sessions');
  const newTab = p.row('newTab');
  assert.equal(newTab.getAttribute('aria-label'), 'New Session: Control Shift T or Super T; global hotkey Control Alt T, changed');
  const hot = newTab.querySelector('.keys-chip.hot');
  assert.equal(hot.querySelector('.keys-warn').getAttribute('aria-label'), 'Not active: the desktop refused it (taken); another app may use it');
  const group = p.$$('.keys-group').find((g) => g.dataset.group === 'gotoTab:0');
  assert.equal(group.getAttribute('aria-label'), 'Go to Session 1–9, 9 commands, Alt 1 to Alt 9');
  assert.deepEqual(plain(p.K.groups('Sessions')).map((g) => [g.title, g.ids.length]), [['Go to Session 1–9', 9]]);
  group.focus();
  p.key('Enter');
  assert.equal(p.$$('.keys-row').filter((r) => r.dataset.id && r.dataset.id.startsWith('gotoTab:') && !r.closest('[hidden]')).length, 9);
  assert.equal(p.window.announced.at(-1), 'Expanded');

  assert.equal(p.K.select('Text'), true);
  const copy = p.row('copy').querySelector('.keys-chip.locked');
  assert.equal(copy.querySelector('.keys-tag').textContent, 'menu');
  assert.equal(copy.title, 'Built into the window’s menus; it can’t be changed. + adds more.');
  p.K.select('Window and app');
  const show = p.row('showOmbrel');
  assert.equal(show.querySelector('.keys-global-tag').textContent, 'global only');
  assert.equal(show.querySelectorAll('.keys-chip').length, 0);
  assert.equal(show.querySelector('.keys-record').textContent, 'Record global hotkey');
  assert.equal(show.getAttribute('aria-label'), 'Show Ombrel Terminal: no shortcut (global hotkey only)');
  assert.equal(p.window.localStorage.getItem('ot.keysTab'), 'Window and app');
  assert.equal(p.$('#keys-count').textContent, '1 command changed');
  p.close();
});

test('search finds words, shown and canonical bindings and chord starts; says when nothing matches', async () => {
  const p = await page({ bindings: { find: ['Cmd+K Cmd+F'] }, enabled: false });
  await p.K.open();
  const search = p.$('#keys-search');
  const found = (text) => {
    search.value = text;
    search.dispatchEvent(new p.window.Event('input'));
    return p.$$('#keys-results .keys-row').map((r) => r.dataset.id);
  };
  for (const text of ['split', 'Super+D', 'cmd+d']) {
    const ids = found(text);
    assert.ok(ids.includes('split:row') && ids.includes('split:col'), `${text}: ${ids}`);
  }
  assert.ok(found('session 3').includes('gotoTab:2'), 'a numbered set unfolds in the results');
  assert.ok(found('Cmd+K').includes('find'), 'the first step of a chord');
  assert.deepEqual(found('zzzq'), []);
  assert.equal(p.$('.keys-none').textContent, 'No command or binding matches “zzzq”.');
  assert.ok(p.$$('[role="tab"]').every((t) => t.classList.contains('dim')));
  assert.equal(p.$('#keys-count').textContent, '1 command changed · global hotkeys are off in test runs');
  // Escape clears the search first, then closes.
  p.key('Escape', {}, search);
  assert.equal(search.value, '');
  assert.equal(p.K.isOpen(), true);
  p.key('Escape', {}, search);
  assert.equal(p.K.isOpen(), false);
  p.close();
});

test('keyboard: rows move with the arrows, → enters the chips, Backspace removes one', async () => {
  const p = await page();
  await p.K.open('Terminals');
  const rows = p.$$('#keys-panel-1 .keys-row');
  rows[0].focus();
  p.key('ArrowDown');
  assert.equal(p.document.activeElement, rows[1]);
  assert.equal(rows[1].tabIndex, 0);
  assert.equal(rows[0].tabIndex, -1);
  p.key('ArrowUp');
  assert.equal(p.document.activeElement, rows[0]);
  const split = p.row('split:row');
  split.focus();
  p.key('ArrowRight');
  assert.ok(p.document.activeElement.classList.contains('keys-chip'));
  p.key('Backspace');
  await p.clock.tick(0);
  assert.deepEqual(p.core.overrides.bindings['split:row'], ['Cmd+D']);
  assert.equal(p.message(), 'Ctrl+Shift+D removed from Split Right.');
  // A failing save is an error toast.
  p.core.failSet = 'Couldn\'t save keybindings.json: disk full';
  p.row('split:col').focus();
  p.key('ArrowRight');
  p.key('Backspace');
  await p.clock.tick(0);
  assert.deepEqual(p.window.toasts.at(-1), ['Couldn\'t save keybindings.json: disk full', true]);
  // Tab wraps inside the dialog.
  const close = p.$('#keys-close');
  close.focus();
  const e = p.key('Tab', { shiftKey: true });
  assert.equal(e.defaultPrevented, true);
  p.close();
});

test('recording: a key in place of the first binding, a chord, a mouse button as the second step, cancel', async () => {
  const p = await page();
  await p.K.open('Text');
  p.row('find').focus();
  p.key('Enter');
  assert.ok(p.$('.keys-bar'));
  assert.equal(p.$('.keys-bar-text').textContent, 'Press keys, a mouse button or a modifier + wheel here. Replaces Ctrl+Shift+F. Esc cancels.');
  assert.equal(p.window.announced.at(-1), 'Recording a shortcut for Find…, in place of Control Shift F. Press the keys, or Escape to cancel.');
  p.key('KeyJ', { metaKey: true }, p.document.body);
  await p.clock.tick(0);
  assert.deepEqual(p.core.overrides.bindings.find, ['Cmd+J', 'Cmd+F']);
  assert.equal(p.message(), 'Super+J now runs Find…, in place of Ctrl+Shift+F.');
  assert.equal(p.document.activeElement, p.row('find'));

  // Recording the binding being replaced changes nothing.
  p.key('Enter');
  p.key('KeyJ', { metaKey: true }, p.document.body);
  await p.clock.tick(0);
  assert.equal(p.message(), 'Not changed.');

  p.K.chords(true);
  p.row('find').querySelector('.keys-plus').click();
  p.key('KeyK', { metaKey: true }, p.document.body);
  assert.equal(p.$('.keys-bar-text').textContent, 'Now the second key of the chord. Esc cancels.');
  assert.equal(p.window.announced.at(-1), 'Super K, then…');
  p.key('KeyT', { metaKey: true }, p.document.body);
  await p.clock.tick(0);
  assert.deepEqual(p.core.overrides.bindings.find, ['Cmd+J', 'Cmd+F', 'Cmd+K Cmd+T']);

  p.row('find').querySelector('.keys-plus').click();
  p.key('KeyK', { metaKey: true }, p.document.body);
  p.document.body.dispatchEvent(new p.window.MouseEvent('mousedown', { button: 1, bubbles: true, cancelable: true }));
  await p.clock.tick(0);
  assert.deepEqual(p.core.overrides.bindings.find, ['Cmd+J', 'Cmd+F', 'Cmd+K Cmd+T', 'MouseMiddle']);

  p.row('find').querySelector('.keys-plus').click();
  p.key('Escape', {}, p.document.body);
  await p.clock.tick(0);
  assert.equal(p.$('.keys-bar'), null);
  assert.equal(p.window.announced.at(-1), 'Recording cancelled.');

  // The window loses the keyboard while Super is held: the desktop took the combination.
  p.row('find').querySelector('.keys-plus').click();
  p.key('MetaLeft', { key: 'Meta', metaKey: true }, p.document.body);
  p.window.dispatchEvent(new p.window.Event('blur'));
  await p.clock.tick(0);
  assert.equal(p.$('.keys-bar'), null);
  assert.equal(p.message(), 'That combination went to the desktop (for example Alt+Tab or Super+A), so Ombrel never saw it. Choose another, or type it if you’ve turned it off in the desktop’s keyboard settings.');
  assert.equal(p.$('.keys-msg').classList.contains('error'), true);
  p.close();
});

test('typing a binding, a conflict asked about, a locked chip adding and never replacing', async () => {
  const p = await page({ answer: false });
  await p.K.open('Text');
  p.row('find').querySelector('.keys-plus').click();
  p.$('.keys-type').click();
  const field = p.$('.keys-typed');
  assert.equal(field.getAttribute('aria-label'), 'Binding for Find…, for example Shift+Cmd+D, Cmd+K Cmd+T, Alt+MouseMiddle');
  assert.equal(p.$('.keys-add').textContent, 'Add');
  p.key('Enter', {}, field);
  assert.equal(p.document.activeElement, field, 'an empty field keeps the focus');
  // Split Right's own key here, which no desktop takes, so the question is about the clash alone.
  field.value = 'ctrl+shift+d';
  p.key('Enter', {}, field);
  await p.clock.tick(0);
  const q = p.window.asked.at(-1);
  assert.equal(q.title, 'Ctrl+Shift+D is already Split Right');
  assert.equal(q.body, 'Ctrl+Shift+D is already Split Right. Replace it? It will be removed from Split Right.');
  assert.equal(q.ok, 'Replace');
  assert.equal(p.message(), 'Not changed.');
  assert.equal(p.invoked('keys_set').length, 0);

  p.answer = true;
  assert.equal(await p.K.propose('find', 'Ctrl+Shift+D'), true);
  assert.deepEqual(p.core.overrides.bindings, { find: ['Ctrl+Shift+F', 'Cmd+F', 'Ctrl+Shift+D'], 'split:row': ['Cmd+D'] });
  assert.equal(p.message(), 'Ctrl+Shift+D now runs Find…. Removed from Split Right.');

  assert.equal(await p.K.propose('find', 'nonsense+'), false);
  assert.match(p.message(), /isn't a key binding/);

  p.row('copy').querySelector('.keys-chip.locked').click();
  p.key('KeyJ', { metaKey: true }, p.document.body);
  await p.clock.tick(0);
  assert.deepEqual(p.core.overrides.bindings.copy, ['Cmd+J']);
  assert.deepEqual(plain(p.C.fixedOf('copy')), ['Ctrl+Shift+C', 'Cmd+C']);
  p.close();
});

test('a conflict is asked about by the key that clashes, a chord’s first key alone included', async (t) => {
  const cases = [
    ['a chord whose first key is bound', {}, 'Cmd+K Cmd+T', 'Super+K is already Clear Terminal'],
    ['a key that starts a bound chord', { clear: ['Cmd+J Cmd+X'] }, 'Cmd+J', 'Super+J Super+X is already Clear Terminal'],
    ['the very same chord', { clear: ['Cmd+J Cmd+X'] }, 'Cmd+J Cmd+X', 'Super+J Super+X is already Clear Terminal'],
  ];
  for (const [what, bindings, typed, title] of cases) {
    await t.test(what, async () => {
      const p = await page({ bindings, answer: false });
      await p.K.open('Text');
      assert.equal(await p.K.propose('find', typed), false);
      const q = p.window.asked.at(-1);
      assert.equal(q.title, title);
      assert.ok(q.body.startsWith(`${title}. Replace it?`), q.body);
      p.close();
    });
  }
});

test('a hot key recorded through the global control says when it is not active', async () => {
  const p = await page();
  p.core.statusFor = 'global hotkeys need an X11 desktop';
  await p.K.open('Sessions');
  const add = p.row('newTab').querySelector('.keys-global-add');
  assert.equal(add.getAttribute('aria-label'), 'Add a global hotkey for New Session');
  add.click();
  assert.equal(p.$('.keys-bar-text').textContent, 'Press the global hotkey: one key with Ctrl, Alt or Super, or an F-key. Esc cancels.');
  assert.equal(p.$('.keys-chord'), null, 'no chord box for a hot key');
  p.key('KeyK', { shiftKey: true }, p.document.body);
  await p.clock.tick(0);
  assert.equal(p.message(), 'A global hotkey needs Ctrl, Alt or Super (or an F-key), or it would take that key from every app.');
  p.row('newTab').querySelector('.keys-global-add').click();
  p.key('KeyK', { ctrlKey: true, altKey: true }, p.document.body);
  await p.clock.tick(0);
  assert.deepEqual(p.core.overrides.global, { newTab: ['Ctrl+Alt+K'] });
  assert.equal(p.message(), 'Ctrl+Alt+K now runs New Session from any app. It isn\'t active: global hotkeys need an X11 desktop.');
  const chip = p.row('newTab').querySelector('.keys-chip.hot');
  assert.equal(chip.querySelector('.keys-warn').title, 'global hotkeys need an X11 desktop');
  assert.equal(chip.getAttribute('aria-label'), 'Control Alt K, global hotkey. Enter changes it, Backspace removes it.');
  p.close();
});

test('actions: reset one and all, import with what was left out, export, copy, show file, and their failures', async () => {
  const clip = [];
  let imported = '{"bindings": {"find": ["Cmd+J"], "<img src=x onerror=alert(1)>": ["Cmd+Y"]}}';
  const p = await page({
    bindings: { 'split:row': ['Cmd+E'], find: ['Cmd+D'] },
    handlers: {
      keys_import: () => imported,
      keys_export: () => '/home/me/keys.json',
      clipboard_write: ({ text }) => { clip.push(text); return null; },
      keys_reveal: () => { throw 'Couldn\'t show it: no file manager'; },
    },
  });
  await p.K.open('Terminals');
  p.row('split:row').querySelector('.keys-reset').click();
  await p.clock.tick(0);
  const q = p.window.asked.at(-1);
  assert.equal(q.title, 'Reset Split Right?');
  assert.equal(q.body, 'Super+D goes back to Split Right and is taken from Find….');
  assert.equal(p.message(), 'Split Right is back to Ctrl+Shift+D, Super+D.');
  assert.deepEqual(p.core.overrides.bindings, { find: [] });

  p.$$('.keys-menu-item')[3].click(); // Export…
  await p.clock.tick(0);
  assert.deepEqual(p.window.toasts.at(-1), ['Saved to /home/me/keys.json.', false]);
  p.$$('.keys-menu-item')[4].click(); // Copy as JSON
  await p.clock.tick(0);
  assert.deepEqual(JSON.parse(clip[0]), { bindings: { find: [] }, global: {} });
  assert.deepEqual(p.window.toasts.at(-1), ['Copied your key bindings as JSON.', false]);
  p.$('#keys-show-file').click();
  await p.clock.tick(0);
  assert.deepEqual(p.window.toasts.at(-1), ['Couldn\'t show it: no file manager', true]);
  assert.equal(p.$('#keys-show-file').title, 'Show /data/keybindings.json in the file manager. Edit it by hand and Ombrel reloads it.');

  p.$$('.keys-menu-item')[2].click(); // Import…
  await p.clock.tick(0);
  const ask = p.window.asked.at(-1);
  assert.equal(ask.title, 'Import these key bindings?');
  assert.equal(ask.body, '1 command with their own bindings. They replace your current changes. Left out: unknown command “<img src=x onerror=alert(1)>”.');
  assert.deepEqual(p.core.overrides, { bindings: { find: ['Cmd+J'] }, global: {} });
  assert.deepEqual(p.window.toasts.at(-1), ['Imported key bindings for 1 command.', false]);
  assert.equal(p.document.querySelector('img'), null);
  imported = 'not json';
  p.$$('.keys-menu-item')[2].click();
  await p.clock.tick(0);
  assert.match(p.window.toasts.at(-1)[0], /^That isn't JSON: /);

  p.$$('.keys-menu-item')[1].click(); // Reset all…
  await p.clock.tick(0);
  assert.equal(p.window.asked.at(-1).ok, 'Reset All');
  assert.deepEqual(p.core.overrides, { bindings: {}, global: {} });
  assert.deepEqual(p.window.toasts.at(-1), ['All key bindings are back to the defaults.', false]);
  p.$$('.keys-menu-item')[1].click();
  await p.clock.tick(0);
  assert.deepEqual(p.window.toasts.at(-1), ['Every command already has its default bindings.', false]);
  p.close();
});

test('the Keyboard Shortcuts list and the Options line follow the bindings', async () => {
  const p = await page();
  p.C.run('help');
  await p.clock.tick(0);
  const help = p.$('#help');
  assert.equal(help.hidden, false);
  const heads = p.$$('#help .help-section h3').map((h) => h.textContent);
  assert.equal(heads[0], 'Sessions');
  assert.equal(heads.at(-1), 'Mouse');
  assert.ok(p.$$('#help .help-text').some((t) => t.textContent === 'Open a link'));
  assert.ok(!p.$$('#help .help-text').some((t) => t.textContent === 'Show Ombrel Terminal'));
  await p.C.save({ bindings: {}, global: { showOmbrel: ['Ctrl+Alt+Cmd+Q'] } });
  await p.clock.tick(0);
  assert.equal(p.$$('#help .help-section h3').at(-1).textContent, 'Mouse and global hotkeys');
  assert.ok(p.$$('#help .help-text').some((t) => t.textContent === 'Show Ombrel Terminal (from any app)'));
  p.$('#help-customize').click();
  await p.clock.tick(0);
  assert.equal(help.hidden, true);
  assert.equal(p.K.isOpen(), true);
  p.K.close();

  await p.window.OTOptions.open('keybindings');
  await p.clock.tick(0);
  assert.equal(p.$('.keys-options-line').textContent, '1 command with your own bindings, 1 global hotkey.');
  const open = p.$('.keys-options-open');
  assert.equal(open.getAttribute('aria-label'), 'Open Key Bindings… (Ctrl+Shift+Alt+,)');
  open.click();
  await p.clock.tick(0);
  assert.equal(p.window.OTOptions.isOpen(), false);
  assert.equal(p.K.isOpen(), true);
  p.close();
});
