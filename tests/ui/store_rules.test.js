// The session store's rules that need no page: sandbox specs and conversations as a snapshot
// brings them, and the halving of the scrollback under the contents size cap.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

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
