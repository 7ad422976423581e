// The session store's rules that need no page: sandbox specs and conversations as a snapshot
// brings them, the halving of the scrollback under the contents size cap, and the saved text
// against the serialize add-on's.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { UI_DIR } = require('./page');
const { JSDOM, VirtualConsole } = require(path.join(UI_DIR, 'node_modules', 'jsdom'));

const src = (file) => import(pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'src', 'app', file)).href);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('sandbox specs from a snapshot are normalised, anything else is none', async () => {
  const { validSandbox } = await src('sandbox-spec.js');
  for (const value of [null, 'light', [], { kind: 'docker' }, { id: 'x' }]) assert.equal(validSandbox(value), null);

  const vm = validSandbox({
    kind: 'vm', id: 'vm-12345678', cpus: 64, memoryGB: 1, network: 0,
    shares: [{ path: '/a', rw: true }, { path: 'relative' }, 7, ...Array.from({ length: 20 }, (_, i) => ({ path: `/s${i}` }))],
  });
  assert.deepEqual({ ...vm, shares: vm.shares.length }, { kind: 'vm', id: 'vm-12345678', cpus: 8, memoryGB: 2, network: true, shares: 16 });
  assert.deepEqual(vm.shares[0], { path: '/a', rw: true });
  assert.deepEqual(vm.shares[1], { path: '/s0', rw: false });
  const odd = validSandbox({ kind: 'vm', id: 'short', cpus: 'many', network: false });
  assert.match(odd.id, UUID);
  assert.equal(odd.cpus, 4);
  assert.equal(odd.memoryGB, 4);
  assert.equal(odd.network, false);

  const light = validSandbox({ kind: 'light', id: 'proj', hideRest: true, network: false, keychain: 1 });
  assert.deepEqual(light, {
    kind: 'light', id: 'proj', home: 'pick', wholeHome: false, hideRest: true, shares: [], network: false, protectSecrets: true, keychain: true,
  });
  assert.equal(validSandbox({ kind: 'light', id: 'x'.repeat(49) }).id, 'x'.repeat(48));
  assert.equal(validSandbox({ kind: 'light', shares: Array.from({ length: 70 }, () => ({ path: '/p' })) }).shares.length, 64);
  // Specs written before `home` existed keep their rights.
  const homes = [
    [{ home: 'write' }, 'write'], [{ home: 'bogus' }, 'read'], [{ wholeHome: true }, 'write'],
    [{ wholeHome: false }, 'pick'], [{ hideRest: true }, 'pick'], [{}, 'read'], [{ home: 'read', wholeHome: true }, 'read'],
  ];
  for (const [given, home] of homes) assert.equal(validSandbox({ kind: 'light', ...given }).home, home, JSON.stringify(given));
});

test('conversations: at most 8 well-formed ones, bounded and marked not running', async () => {
  const { readConversations } = await src('conversations.js');
  const id = (n) => `0000000${n}-AAAA-4bbb-8ccc-dddddddddddd`;
  assert.deepEqual(readConversations('x'), []);
  const list = [
    { id: 'nope', cwd: '/a' }, { id: id(1) }, null,
    { id: id(2), cwd: 'c'.repeat(5000), confidence: 'explicit-and-more', first_active: 5, last_active: 'x', candidates: 2, running: true },
    ...Array.from({ length: 10 }, (_, i) => ({ id: id(3), cwd: `/w${i}` })),
  ];
  const read = readConversations(list);
  assert.equal(read.length, 8);
  assert.deepEqual({ ...read[0], cwd: read[0].cwd.length }, {
    id: id(2), cwd: 4096, confidence: 'explicit-and', first_active: 5, last_active: null, candidates: 2, running: false,
  });
  assert.deepEqual(read[1], { id: id(3), cwd: '/w0', confidence: 'low', first_active: null, last_active: null, candidates: 0, running: false });
});

test('over the cap the scrollback halves until it fits, and gives up at 500 lines', async () => {
  const { serializeWithin, fitsCap } = await src('store/text.js');
  const asked = [];
  const lines = (n) => { asked.push(n); return 'x'.repeat(n * 10); };
  // Ten units a line against a cap of 100,000 units: 6,250 lines are the first that fit.
  assert.equal(serializeWithin(lines, 50000, 100000).length, 62500);
  assert.deepEqual(asked, [50000, 25000, 12500, 6250]);
  asked.length = 0;
  assert.equal(serializeWithin(lines, 50000, 1000), null);
  assert.deepEqual(asked, [50000, 25000, 12500, 6250, 3125, 1562, 781, 390]);
  // Text that fits answers at once.
  asked.length = 0;
  assert.equal(serializeWithin(lines, 100, 1000), 'x'.repeat(1000));
  assert.deepEqual(asked, [100]);
  // UTF-16 units decide while they can; past a third of the cap the exact UTF-8 size does.
  assert.equal(fitsCap('é'.repeat(30), 60), true);
  assert.equal(fitsCap('é'.repeat(31), 60), false);
  assert.equal(fitsCap('a'.repeat(60), 60), true);
  assert.equal(fitsCap('a'.repeat(61), 60), false);
});

// The widget and its serialize add-on on the real parser and buffer (nothing draws, so jsdom's
// one complaint, the missing canvas, is dropped).
function widgetWindow() {
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => {
    if (!/Not implemented: HTMLCanvasElement/.test(e.message)) console.error(e);
  });
  const dom = new JSDOM('<!doctype html><body></body>', { runScripts: 'outside-only', virtualConsole });
  for (const pkg of ['xterm', 'addon-serialize']) {
    const file = path.join(UI_DIR, 'node_modules', '@xterm', pkg, 'lib', `${pkg}.js`);
    dom.window.eval(`${fs.readFileSync(file, 'utf8')}\n//# sourceURL=${pkg}.js`);
  }
  return dom.window;
}

test('the saved text is the serialize add-on\'s, byte for byte', async () => {
  const { serializeNormal } = await src('store/serialize.js');
  const window = widgetWindow();
  const lines = (n) => Array.from({ length: n }, (_, i) => `line ${i}`).join('\r\n');
  const screens = [
    '', 'a\r\nb', lines(60), `${lines(3)}\r\n\r\n\r\n   `,
    // Colours of every kind, the flags on and off, and a style left set for the shell's next text.
    '\x1b[31mred\x1b[91m bright\x1b[38;5;200m 256\x1b[38;2;1;2;3m rgb\x1b[39m\x1b[42m bg\x1b[103m\x1b[48;5;17m\x1b[48;2;9;8;7m x\x1b[49m',
    '\x1b[1mb\x1b[2md\x1b[3mi\x1b[4mu\x1b[5mk\x1b[7mv\x1b[8mh\x1b[9ms\x1b[53mo\x1b[22;23;24;25;27;28;29;55m plain\x1b[0m',
    '\x1b[1;31mbold red, no reset',
    // Blanks in a row, coloured or not, and rows whose end keeps a background.
    'a\x1b[5Cb\x1b[42mc   d\x1b[0m e', '\x1b[44mblue\x1b[K\x1b[0m\r\nnext\r\n\x1b[45m\x1b[2K\x1b[0mafter',
    `\x1b[41m${lines(20)}\x1b[0m\r\n${lines(10)}`, `${lines(12)}\x1b[43m\r\n\r\n\x1b[0mtail   \x1b[46m \x1b[0m`,
    // Wrapped rows: plain, a wide character pushed over the edge, a background change at the wrap.
    'x'.repeat(45), `${'x'.repeat(19)}中文字`, `${'y'.repeat(18)}中文`, `${'x'.repeat(19)}\x1b[41my\x1b[0mz`,
    `${'x'.repeat(18)}\x1b[41my\x1b[0m中`,
    `${'w'.repeat(10)}\x1b[10Cq${lines(8)}`, `${lines(9)}\r\n${'v'.repeat(70)}`,
    // The cursor away from the text's end, the other screen, combining marks and wide symbols.
    'abc\r\ndef\x1b[2A\x1b[5C', `${lines(30)}\x1b[3;7H`, 'main\r\ntext\x1b[?1049halternate', 'e\u0301 🎉 中 done',
  ];
  const mix = ['word ', '\r\n', '\x1b[31m', '\x1b[0m', '\x1b[44m', '\x1b[K', '\x1b[3C', '\x1b[1;4m', '中', 'é', ' ', 'x'.repeat(17), '\x1b[A', '\x1b[2D'];
  let seed = 7;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  for (let i = 0; i < 12; i++) screens.push(Array.from({ length: 200 }, () => mix[Math.floor(random() * mix.length)]).join(''));

  for (const [index, screen] of screens.entries()) {
    const term = new window.Terminal({ cols: 20, rows: 6, scrollback: 40, allowProposedApi: true });
    const addon = new window.SerializeAddon.SerializeAddon();
    term.loadAddon(addon);
    await new Promise((resolve) => term.write(screen, resolve));
    for (const scrollback of [0, 3, 40, 1000]) {
      const expected = addon.serialize({ scrollback, excludeAltBuffer: true, excludeModes: true });
      assert.equal(serializeNormal(term, scrollback), expected, `screen ${index}, scrollback ${scrollback}: ${JSON.stringify(screen)}`);
    }
    term.dispose();
  }
});
