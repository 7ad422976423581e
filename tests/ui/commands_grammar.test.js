// The page's key-binding grammar against the table of cases the core's tests also run, so the
// two copies of the rules cannot drift apart; and the built registry standing alone.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { pathToFileURL } = require('node:url');
const { PAGE_DIR, UI_DIR } = require('./page');

const root = path.resolve(__dirname, '..', '..');
const grammar = () => import(pathToFileURL(path.join(UI_DIR, 'src', 'commands', 'grammar.js')).href);

const { cases } = JSON.parse(
  fs.readFileSync(path.join(root, 'tests', 'keys', 'binding_cases.json'), 'utf8'));

test('every case of the shared table', async () => {
  const { canonical } = await grammar();
  const wrong = [];
  for (const c of cases) {
    const expected = 'page' in c ? c.page : c.canonical;
    const got = canonical(c.text);
    if (got !== expected) wrong.push(`${JSON.stringify(c.text)}: ${JSON.stringify(got)}, not ${JSON.stringify(expected)}`);
  }
  assert.deepEqual(wrong, []);
});

test('parse gives the steps in canonical order and refuses what canonical refuses', async () => {
  const { parse } = await grammar();
  assert.deepEqual(parse(' fn+cmd+ALT+k   shift+wheelup'), null);
  assert.deepEqual(parse('fn+cmd+ALT+k  shift+t'), [
    { mods: ['Alt', 'Cmd', 'Fn'], key: 'K' },
    { mods: ['Shift'], key: 'T' },
  ]);
  assert.deepEqual(parse('Alt+MouseMiddle'), [{ mods: ['Alt'], key: 'MouseMiddle' }]);
  for (const notText of [undefined, null, 5, ['Cmd+K']]) assert.equal(parse(notText), null);
});

test('the script keeps what other page files already put on OTCommands', () => {
  const window = { OTCommands: { implement: 'kept' } };
  vm.runInContext(fs.readFileSync(path.join(PAGE_DIR, 'commands.js'), 'utf8'), vm.createContext({ window }));
  assert.equal(window.OTCommands.implement, 'kept');
  assert.equal(window.OTCommands.canonical('cmd+k'), 'Cmd+K');
});
