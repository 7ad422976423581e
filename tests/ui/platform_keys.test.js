// Keys as a person reads them on this system, against the cases the core's menus run too; the Mac
// writing kept for a Mac build; what binding a key costs the shell here; and the defaults the
// page gets from the core on Linux.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { UI_DIR, servedTable } = require('./page');

const root = path.resolve(__dirname, '..', '..');
const grammar = () => import(pathToFileURL(path.join(UI_DIR, 'src', 'commands', 'grammar.js')).href);
const { shown } = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'keys', 'binding_cases.json'), 'utf8'));

// Runs fn with the page's shell naming the system, as a Mac build's or this build's shell does.
async function on(platform, fn) {
  const before = globalThis.window;
  globalThis.window = { otShell: { desktop: { platform } } };
  try {
    return await fn();
  } finally {
    if (before === undefined) delete globalThis.window;
    else globalThis.window = before;
  }
}

test('the page writes each binding as the core does on Linux; a text that is no binding comes back', async () => {
  const { format } = await grammar();
  await on('linux', () => {
    const wrong = [];
    for (const c of shown) {
      const want = c.linux === null ? c.text : c.linux;
      if (format(c.text) !== want) wrong.push(`${c.text}: ${format(c.text)}, not ${want}`);
    }
    assert.deepEqual(wrong, []);
  });
});

test('spoken forms, key caps and held modifiers follow the system', async () => {
  const { caps, format, formatMods, modNames, spoken } = await grammar();
  await on('linux', () => {
    assert.equal(spoken('Shift+Cmd+D'), 'Shift Super D');
    assert.equal(spoken('Ctrl+Alt+Shift+PageUp'), 'Control Shift Alt Page Up');
    assert.equal(spoken('Cmd+K Cmd+T'), 'Super K, then Super T');
    assert.deepEqual(caps('Ctrl+Shift+Left'), [[
      { text: 'Ctrl', symbol: false }, { text: 'Shift', symbol: false }, { text: 'Left', symbol: false }]]);
    assert.deepEqual(modNames(['Alt', 'Shift', 'Ctrl']), ['Ctrl', 'Shift', 'Alt']);
    assert.equal(formatMods(['Cmd', 'Shift']), 'Shift+Super+');
    assert.equal(format('Alt+1'), 'Alt+1');
  });
  await on('mac', () => {
    assert.equal(format('Shift+Cmd+D'), '⇧⌘D');
    assert.equal(format('Alt+MouseMiddle'), '⌥ Middle click');
    assert.equal(spoken('Alt+Cmd+Left'), 'Option Command Left Arrow');
    assert.equal(formatMods(['Ctrl', 'Shift']), '⌃⇧');
    assert.deepEqual(caps('Cmd+D')[0][0], { text: '⌘', symbol: true });
  });
});

test('what a binding costs the shell on Linux', async () => {
  const { shellCost } = await grammar();
  await on('linux', () => {
    const cases = [
      // binding, words the cost must hold (null: it costs nothing)
      ['Ctrl+Shift+T', null],
      ['Ctrl+Shift+,', null],
      ['Cmd+T', null],
      ['Ctrl+T', 'use Ctrl keys'],
      ['Alt+B', 'Alt keys move and edit by words'],
      ['Alt+Left', 'Alt keys'],
      ['Ctrl+Shift+Left', 'use Ctrl keys'],
      ['F5', 'F-keys'],
      ['Enter', 'The terminal needs Enter.'],
      ['Escape', 'The terminal needs Esc.'],
    ];
    for (const [binding, words] of cases) {
      const cost = shellCost(binding);
      if (words === null) assert.equal(cost, null, binding);
      else {
        assert.ok(cost && cost.includes(words), `${binding}: ${cost}`);
        assert.doesNotMatch(cost, /[⌘⌥⌃⇧]/, binding);
      }
    }
  });
});

test('the page gets this system\'s defaults first, the Super forms after them', () => {
  const table = servedTable();
  const keys = (id) => table.commands.find((c) => c.id === id);
  assert.equal(table.platforms, undefined);
  assert.deepEqual(keys('newTab').keys, ['Ctrl+Shift+T', 'Cmd+T']);
  assert.deepEqual(keys('copy').fixed, ['Ctrl+Shift+C', 'Cmd+C']);
  assert.deepEqual(keys('paste').fixed, ['Ctrl+Shift+V', 'Shift+Help', 'Cmd+V']);
  assert.deepEqual(keys('wordLeft').keys, ['Alt+Left'], 'a key the Mac and Linux share stays once');
  assert.ok(table.reserved.some((r) => r.keys === 'Alt+Tab'), 'the desktop\'s own combinations');
  assert.ok(!table.reserved.some((r) => r.keys === 'Cmd+Space' && /Spotlight/.test(r.why)));
});
