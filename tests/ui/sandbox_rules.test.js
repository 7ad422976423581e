// Sandbox and Linux VM rules that need no page: home modes, the normal form of a spec, the
// one-line summaries, and what Options › Linux VMs and the checkpoint field say and send.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const src = (file) => import(pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'src', 'app', file)).href);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('home mode: a home text wins, else the older wholeHome and hideRest decide', async () => {
  const { homeMode } = await src('sandbox-spec.js');
  const cases = [
    [{ home: 'pick', wholeHome: true }, 'pick'], [{ home: 'nope' }, 'read'], [{ home: 7, wholeHome: true }, 'write'],
    [{ wholeHome: true }, 'write'], [{ wholeHome: false }, 'pick'], [{ hideRest: true }, 'pick'],
    [{ hideRest: 'yes' }, 'read'], [{}, 'read'], [null, 'read'],
  ];
  for (const [spec, mode] of cases) assert.equal(homeMode(spec), mode, JSON.stringify(spec));
});

test('light specs: legacy wholeHome, hideRest only when picking, dropped shares, ids and the network rule', async () => {
  const { validSandbox } = await src('sandbox-spec.js');
  // An older spec that shared the whole home folder opens as write and is written back with both.
  const legacy = validSandbox({ kind: 'light', id: 'old', wholeHome: true, hideRest: true });
  assert.equal(legacy.home, 'write');
  assert.equal(legacy.wholeHome, true);
  assert.equal(legacy.hideRest, false);
  assert.deepEqual(Object.keys(legacy),
    ['kind', 'id', 'home', 'wholeHome', 'hideRest', 'shares', 'network', 'protectSecrets', 'keychain']);
  assert.equal(validSandbox({ kind: 'light', home: 'read', hideRest: true }).hideRest, false);
  // An agent's spec whose only share is relative and whose network is 0: no shares, network on.
  const agent = validSandbox({ kind: 'light', shares: [{ path: 'src', rw: true }], network: 0, protectSecrets: 0 });
  assert.deepEqual(agent.shares, []);
  assert.equal(agent.network, true);
  assert.equal(agent.protectSecrets, true);
  assert.match(agent.id, UUID);
  assert.match(validSandbox({ kind: 'light', id: '' }).id, UUID);
  assert.equal(validSandbox({ kind: 'light', id: 12345 }).id, '12345');
  assert.deepEqual(validSandbox({ kind: 'light', shares: [{ path: '/a', rw: 'yes' }, { path: '/b' }] }).shares,
    [{ path: '/a', rw: true }, { path: '/b', rw: false }]);
});

test('VM specs: ids kept only by the rule, sizes clamped from their whole part, shares cut at 16', async () => {
  const { validSandbox } = await src('sandbox-spec.js');
  const cases = [
    [{ cpus: 2.9, memoryGB: '8' }, 2, 8], [{ cpus: 0, memoryGB: 0 }, 4, 4], [{ cpus: -3, memoryGB: 1 }, 1, 2],
    [{ cpus: 99, memoryGB: 99 }, 8, 16], [{ cpus: 'lots', memoryGB: null }, 4, 4],
  ];
  for (const [given, cpus, memoryGB] of cases) {
    const vm = validSandbox({ kind: 'vm', id: 'abcd-1234', ...given });
    assert.deepEqual([vm.cpus, vm.memoryGB], [cpus, memoryGB], JSON.stringify(given));
  }
  for (const id of ['short', 'has_underscore', 'a/b/c/d/e', 'x'.repeat(41)]) assert.match(validSandbox({ kind: 'vm', id }).id, UUID, id);
  assert.equal(validSandbox({ kind: 'vm', id: 'x'.repeat(40) }).id, 'x'.repeat(40));
  const many = validSandbox({ kind: 'vm', id: 'abcd-1234', shares: Array.from({ length: 20 }, (_, i) => ({ path: `/s${i}`, rw: i === 0 })) });
  assert.equal(many.shares.length, 16);
  assert.deepEqual(many.shares[0], { path: '/s0', rw: true });
  assert.equal(validSandbox({ kind: 'vm', id: 'abcd-1234', network: false }).network, false);
});

test('summaries of both kinds, with the VM state the core last reported', async () => {
  const { sandboxSummary, validSandbox, noteVmState } = await src('sandbox-spec.js');
  const light = (spec) => sandboxSummary(validSandbox({ kind: 'light', id: 'x', ...spec }));
  assert.equal(light({}), 'light sandbox · home read-only · internet on · secrets protected');
  assert.equal(light({ shares: [{ path: '/a', rw: true }, { path: '/b', rw: true }, { path: '/c' }] }),
    'light sandbox · home read-only, 2 editable folders · internet on · secrets protected');
  assert.equal(light({ home: 'pick', hideRest: true, shares: [{ path: '/a' }], network: false }),
    'light sandbox · 1 folder, rest hidden · offline · secrets protected');
  assert.equal(light({ home: 'pick' }), 'light sandbox · no folders · internet on · secrets protected');
  assert.equal(light({ home: 'write', protectSecrets: false, keychain: true }),
    'light sandbox · home read & write (risky) · internet on · secrets visible · keyring allowed');
  assert.equal(sandboxSummary(null), '');

  const vm = validSandbox({ kind: 'vm', id: 'vm-summary-1', cpus: 8, memoryGB: 16, shares: [{ path: '/w' }] });
  assert.equal(sandboxSummary(vm), 'Linux VM · 8 CPUs · 16 GB · 1 shared folder · internet on');
  const states = [['downloading', 'downloading Debian…'], ['booting', 'starting…'], ['resuming', 'resuming…'],
    ['creating', 'creating…'], ['saved', 'saved'], ['error', 'error'], ['running', null], ['whatever', null]];
  for (const [state, text] of states) {
    noteVmState('vm-summary-1', state);
    const want = `Linux VM · 8 CPUs · 16 GB · 1 shared folder · internet on${text ? ` · ${text}` : ''}`;
    assert.equal(sandboxSummary(vm), want, state);
  }
  assert.equal(noteVmState('vm-summary-1', 'resumed'), false, 'no change from running to resumed');
  assert.equal(sandboxSummary({ ...vm, id: 'other-vm-1', shares: [], network: false }),
    'Linux VM · 8 CPUs · 16 GB · no shared folders · offline');
});

test('VM rows in Options: decimal sizes, last use, state words, checkpoints and pills', async () => {
  const { sizeText, vmLine, vmName, vmPill } = await src('sandbox/text.js');
  const sizes = [[0, '0 bytes'], [999, '999 bytes'], [1000, '1.0 KB'], [1540000, '1.5 MB'], [12_400_000, '12 MB'],
    [999_000_000, '999 MB'], [2_345_000_000, '2.3 GB'], [5e15, '5000 TB']];
  for (const [bytes, text] of sizes) assert.equal(sizeText(bytes), text, String(bytes));
  const now = 10_000_000_000;
  const vm = { id: '0123456789abcdef', name: null, state: 'saved', bytes: 2_000_000_000, last_used: now - 3 * 3600_000, checkpoints: 2, open: false };
  assert.equal(vmName(vm), 'VM 01234567');
  assert.equal(vmName({ ...vm, name: 'Build box' }), 'Build box');
  assert.equal(vmLine(vm, now), 'about 2.0 GB · last used 3 h ago · saved (resumes where it was) · 2 checkpoints');
  assert.equal(vmLine({ ...vm, last_used: null, checkpoints: 1, state: 'running' }, now),
    'about 2.0 GB · last used never · running · 1 checkpoint');
  assert.equal(vmLine({ ...vm, open: true, checkpoints: 0, state: 'stopped' }, now),
    'about 2.0 GB · last used 3 h ago · open in a session');
  assert.deepEqual([vm, { ...vm, open: true }, { ...vm, state: 'running' }, { ...vm, state: 'stopped' }].map(vmPill),
    [{ text: 'Saved', good: false }, { text: 'Open', good: true }, { text: 'Running', good: true }, { text: 'Stopped', good: false }]);
});

test('checkpoint names: runs of other characters become one hyphen, at most 48, else the UTC time', async () => {
  const { checkpointName } = await src('sandbox/text.js');
  assert.equal(checkpointName('  before install!  '), 'before-install-');
  assert.equal(checkpointName('a/../b ünï'), 'a-b-n-');
  assert.equal(checkpointName('x'.repeat(60)), 'x'.repeat(48));
  assert.equal(checkpointName('keep_me-1'), 'keep_me-1');
  assert.equal(checkpointName('   ', new Date(Date.UTC(2026, 0, 5, 7, 3))), 'checkpoint-2026-01-05-07-03');
  assert.equal(checkpointName('', new Date(Date.UTC(2026, 10, 25, 23, 59))), 'checkpoint-2026-11-25-23-59');
});
