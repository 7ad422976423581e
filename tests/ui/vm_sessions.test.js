// Linux VM sessions in the whole window page: closing one of their terminals, the last one, a
// session, a window of several; two sessions sharing one VM; VM states; Options › Linux VMs; and
// the checkpoints of the sandbox dialog. The core is a table of handlers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { booted } = require('./window_page');

async function vmPage({ handlers = {}, after = [] } = {}) {
  const p = await booted({
    after,
    handlers: {
      api_reply: () => null, history_closed: () => null, history_terminal_closed: () => null,
      vm_suspend: () => null, vm_delete: () => null, vm_end_terminal: () => null, vm_list: () => [],
      vm_checkpoints: () => [], ...handlers,
    },
  });
  let req = 0;
  // A VM session as an agent opens it, so the test names its VM.
  p.openVm = async (id, name) => {
    const r = ++req;
    await p.emit('api', { req: r, method: 'create_session', params: { name, sandbox: { kind: 'vm', id } }, mode: 'full', client: 'test' });
    await p.clock.tick(300);
  };
  p.choice = () => (p.$('#choice').hidden ? null : {
    title: p.$('#choice-title').textContent,
    body: p.$('#choice-body').textContent,
    buttons: p.$$('#choice-actions button').map((b) => b.textContent),
  });
  p.answer = async (label) => {
    await p.clock.tick(600);
    p.$$('#choice-actions button').find((b) => b.textContent === label).click();
    await p.clock.tick(100);
  };
  p.confirm = () => (p.$('#confirm').hidden ? null : { title: p.$('#confirm-title').textContent, body: p.$('#confirm-body').textContent, ok: p.$('#confirm-ok').textContent });
  p.toastNow = () => (p.$('#toast') && !p.$('#toast').hidden ? p.toast() : '');
  p.vmCalls = () => p.calls.filter((c) => /^vm_(suspend|delete|end_terminal)$/.test(c.cmd)).map((c) => [c.cmd, c.args]);
  return p;
}

const ONE_BODY = 'Keep it to resume later exactly where it was, or delete it and everything inside (your shared folders aren’t touched).';

test('closing one of two VM terminals ends its shell in the guest; the last asks Keep or Delete', async () => {
  const p = await vmPage();
  await p.openVm('vm-aaaa-1111', 'Box');
  await p.run('split:row');
  const spawns = p.invoked('pty_spawn').slice(1).map((c) => c.args);
  assert.equal(spawns.length, 2);
  assert.ok(spawns.every((s) => s.vm.id === 'vm-aaaa-1111' && s.sandbox === null));
  assert.notEqual(spawns[0].vmKey, spawns[1].vmKey);

  await p.run('closePane');
  assert.deepEqual(p.confirm(), { title: 'Close this VM terminal?', body: 'Anything running in it inside the VM stops.', ok: 'Close Terminal' });
  p.$('#confirm-ok').click();
  await p.clock.tick(100);
  assert.deepEqual(p.vmCalls(), [['vm_end_terminal', { id: 'vm-aaaa-1111', key: spawns[1].vmKey }]]);
  assert.equal(p.panes().length, 1);

  // The last terminal closes the session: Cancel keeps it, Keep VM suspends the VM.
  await p.run('closePane');
  assert.deepEqual(p.choice(), { title: 'Close this Linux VM session?', body: ONE_BODY, buttons: ['Cancel', 'Delete VM', 'Keep VM'] });
  assert.equal(p.$$('#choice-actions button')[2].title, 'Snapshot and stop it; reopen it from Recent to resume');
  await p.answer('Cancel');
  assert.equal(p.rows().length, 2);
  await p.run('closePane');
  await p.answer('Keep VM');
  assert.equal(p.rows().length, 1);
  assert.deepEqual(p.vmCalls().slice(1), [['vm_suspend', { id: 'vm-aaaa-1111' }]]);
  assert.equal(p.toast(), '“Box” closed. Its VM was kept: reopen it from Recent to resume where it was.');
  assert.equal(p.invoked('history_closed').length, 1);
  p.close();
});

test('closing a VM session: delete, a failed suspend as a toast, and one that ended by itself', async () => {
  const p = await vmPage({ handlers: { vm_suspend: () => Promise.reject('runner went away') } });
  await p.openVm('vm-del-00001', 'Gone');
  p.rows()[1].querySelector('.tab-close').click();
  await p.clock.tick(0);
  await p.answer('Delete VM');
  assert.deepEqual(p.vmCalls(), [['vm_delete', { id: 'vm-del-00001' }]]);
  assert.equal(p.toastNow(), '', 'a deleted VM has no kept message');

  await p.openVm('vm-fail-0001', 'Kept');
  await p.run('closeTab');
  await p.answer('Keep VM');
  assert.equal(p.toast(), 'Linux VM: runner went away');
  assert.ok(p.$('#toast').classList.contains('error'));

  // The last terminal's shell exits by itself: the session goes and its VM is kept.
  await p.openVm('vm-exit-0001', 'Quit');
  const exit = p.channels[p.channels.length - 1];
  exit.onmessage(0);
  await p.clock.tick(300);
  assert.equal(p.rows().length, 1);
  assert.deepEqual(p.vmCalls().slice(-1), [['vm_suspend', { id: 'vm-exit-0001' }]]);
  assert.ok(!p.choice());
  p.close();
});

test('two sessions on one VM: closing one leaves the VM alone, closing the other suspends it once', async () => {
  const p = await vmPage();
  await p.openVm('vm-shared-01', 'One');
  await p.openVm('vm-shared-01', 'Two');
  await p.run('closeTab');
  await p.answer('Keep VM');
  assert.deepEqual(p.vmCalls(), []);
  await p.run('closeTab');
  await p.answer('Delete VM');
  assert.deepEqual(p.vmCalls(), [['vm_delete', { id: 'vm-shared-01' }]]);
  p.close();
});

test('closing a window of several VM sessions asks once and keeps them all without a message each', async () => {
  const p = await vmPage();
  for (const [id, name] of [['vm-win-00001', 'A'], ['vm-win-00002', 'B'], ['vm-win-00002', 'C']]) await p.openVm(id, name);
  await p.run('closeWindow');
  assert.deepEqual(p.choice(), {
    title: 'Close 3 Linux VM sessions?',
    body: 'Keep them to resume later exactly where they were, or delete them and everything inside (your shared folders aren’t touched).',
    buttons: ['Cancel', 'Delete VMs', 'Keep VMs'],
  });
  await p.answer('Cancel');
  assert.deepEqual(p.windowOps.filter((o) => o === 'close'), []);
  await p.run('closeWindow');
  await p.answer('Keep VMs');
  assert.deepEqual(p.windowOps.filter((o) => o === 'close'), ['close']);
  assert.deepEqual(p.vmCalls(), [['vm_suspend', { id: 'vm-win-00001' }], ['vm_suspend', { id: 'vm-win-00002' }]]);
  assert.equal(p.toastNow(), '', 'no per-session message');
  assert.equal(p.invoked('history_closed').length, 4);
  p.close();
});

test('VM states reach the summaries; an error shows its text; focus-vm shows the VM session', async () => {
  const p = await vmPage();
  await p.openVm('vm-state-001', 'S');
  await p.emit('vm-state', { id: 'vm-state-001', state: 'downloading' });
  assert.equal(p.$('#status-sandbox .status-sandbox-text').textContent,
    'Linux VM · 4 CPUs · 4 GB · no shared folders · internet on · downloading Debian…');
  assert.match(p.rows()[1].querySelector('.sandbox-badge').title, /downloading Debian…/);
  await p.emit('vm-state', { id: 'vm-state-001', state: 'error', error: 'disk image is missing' });
  assert.equal(p.toast(), 'Linux VM: disk image is missing');
  assert.match(p.$('#status-sandbox .status-sandbox-text').textContent, / · error$/);
  await p.emit('vm-state', { id: 'vm-state-001', state: 'running' });
  assert.match(p.$('#status-sandbox .status-sandbox-text').textContent, /internet on$/);
  await p.emit('vm-state', { state: 'error', error: 'no id' });
  assert.notEqual(p.toast(), 'Linux VM: no id');

  await p.run('cycleTab:1');
  assert.equal(p.$('#status-sandbox').hidden, true);
  await p.emit('focus-vm', { id: 'vm-state-001' });
  await p.clock.tick(100);
  assert.ok(p.rows()[1].classList.contains('active'));
  p.close();
});

const VMS = (now) => [
  { id: 'vm-open-0001', name: 'Work', state: 'running', bytes: 3_400_000_000, last_used: now - 120_000, checkpoints: 1, open: true, spec: {} },
  { id: '0123abcd-free', name: null, state: 'saved', bytes: 900_000, last_used: null, checkpoints: 0, open: false, spec: {} },
];

test('Options › Linux VMs: rows, no redraw of the same list, the two refusals and Delete', async () => {
  let list = null;
  let failList = false;
  const p = await vmPage({
    after: ['options.js'],
    handlers: {
      options_set: () => ({}),
      vm_list: () => (failList ? Promise.reject('no VM root') : list),
      vm_delete: ({ id }) => (id === '0123abcd-free' ? null : Promise.reject('that VM is open in a session')),
    },
  });
  list = VMS(p.window.Date.now());
  p.window.OTOptions.open('vms');
  await p.clock.tick(100);
  const rows = () => p.$$('#vm-list .vm-row');
  assert.deepEqual(rows().map((r) => [r.querySelector('.vm-name').textContent, r.querySelector('.vm-line').textContent,
    r.querySelector('.vm-hint').textContent, r.querySelector('.vm-pill').textContent, r.querySelector('.vm-pill').classList.contains('good')]), [
    ['Work', 'about 3.4 GB · last used 2 min ago · open in a session · 1 checkpoint', 'VM vm-open-0001', 'Open', true],
    ['VM 0123abcd', 'about 900 KB · last used never · saved (resumes where it was)', 'VM 0123abcd-free', 'Saved', false],
  ]);
  assert.match(p.$('.vm-note').textContent, /^Closing a VM session keeps its VM/);

  // Every 3 s while shown; the same answer draws nothing.
  const first = rows()[0];
  const asked = p.invoked('vm_list').length;
  await p.clock.tick(3000);
  assert.equal(p.invoked('vm_list').length, asked + 1);
  assert.equal(rows()[0], first);

  // An open VM is refused here; a free one asks, is deleted if unused, and the list reloads.
  rows()[0].querySelector('button').click();
  await p.clock.tick(0);
  assert.equal(p.$('#vm-warn').textContent, '“Work” is open in a session. Close that session first (choose Keep VM), then delete it here.');
  assert.ok(!p.confirm());
  rows()[1].querySelector('button').click();
  await p.clock.tick(0);
  assert.deepEqual(p.confirm(), {
    title: 'Delete “VM 0123abcd”?',
    body: 'The VM and everything inside it, checkpoints included, are deleted for good. Your shared folders on this computer aren’t touched.',
    ok: 'Delete VM',
  });
  list = list.slice(0, 1);
  p.$('#confirm-ok').click();
  await p.clock.tick(0);
  assert.deepEqual(p.invoked('vm_delete').map((c) => c.args), [{ id: '0123abcd-free', ifUnused: true }]);
  assert.equal(p.toast(), '“VM 0123abcd” deleted.');
  assert.equal(rows().length, 1);

  // The core's own refusal goes to the warning line; a failed listing too; an empty list says so.
  list = [{ ...list[0], open: false }];
  await p.clock.tick(3000);
  rows()[0].querySelector('button').click();
  await p.clock.tick(0);
  p.$('#confirm-ok').click();
  await p.clock.tick(0);
  assert.equal(p.$('#vm-warn').textContent, 'that VM is open in a session');
  failList = true;
  await p.clock.tick(3000);
  assert.equal(p.$('#vm-warn').textContent, 'Couldn’t list VMs: no VM root');
  failList = false;
  list = [];
  await p.clock.tick(3000);
  assert.equal(p.$('#vm-warn').hidden, true);
  assert.equal(p.$('#vm-list').textContent, 'No Linux VMs on this computer.');

  // Closed, it stops asking.
  p.window.OTOptions.close();
  const n = p.invoked('vm_list').length;
  await p.clock.tick(9000);
  assert.equal(p.invoked('vm_list').length, n);
  p.close();
});

test('checkpoints of an edited VM session: the list, Roll back and Save checkpoint with their failures', async () => {
  let saving = null;
  let points = [{ name: 'before-install', when: Date.UTC(2026, 0, 2, 3, 4) }, { name: 'odd', when: null }];
  const p = await vmPage({
    handlers: {
      vm_checkpoints: () => points,
      vm_rollback: ({ name }) => (name === 'odd' ? Promise.reject('checkpoint not found') : null),
      vm_checkpoint: () => new Promise((resolve, reject) => { saving = { resolve, reject }; }),
    },
  });
  await p.openVm('vm-cp-000001', 'Points');
  await p.run('sandboxSettings');
  assert.equal(p.$('#sb-checkpoints').hidden, false);
  assert.deepEqual(p.invoked('vm_checkpoints').map((c) => c.args), [{ id: 'vm-cp-000001' }]);
  const rows = () => p.$$('#sb-cp-list .sb-cp');
  assert.deepEqual(rows().map((r) => r.querySelector('.sb-cp-name').textContent), ['before-install', 'odd']);
  assert.notEqual(rows()[0].querySelector('.sb-cp-when').textContent, '');
  assert.equal(rows()[1].querySelector('.sb-cp-when').textContent, '');
  // Editing a VM session keeps its spec: kind, size, folders and network are fixed.
  assert.ok(p.$('#sb-size').disabled && p.$('#sb-net').disabled && p.$('#sb-add').disabled);

  // Save: the cleaned name, the busy button, the list reloaded; a failure is an error toast.
  p.$('#sb-cp-name').value = 'two words!';
  p.$('#sb-cp-save').click();
  await p.clock.tick(0);
  assert.deepEqual(p.invoked('vm_checkpoint').map((c) => c.args), [{ id: 'vm-cp-000001', name: 'two-words-' }]);
  assert.equal(p.$('#sb-cp-save').textContent, 'Saving…');
  assert.equal(p.$('#sb-cp-save').disabled, true);
  points = [{ name: 'two-words-', when: Date.UTC(2026, 0, 3) }, ...points];
  saving.resolve(null);
  await p.clock.tick(0);
  assert.equal(p.toast(), 'Checkpoint “two-words-” saved.');
  assert.equal(p.$('#sb-cp-name').value, '');
  assert.equal(p.$('#sb-cp-save').textContent, 'Save checkpoint');
  assert.equal(rows().length, 3);
  p.$('#sb-cp-save').click();
  await p.clock.tick(0);
  assert.match(p.invoked('vm_checkpoint')[1].args.name, /^checkpoint-\d{4}-\d\d-\d\d-\d\d-\d\d$/);
  saving.reject('the VM is not running');
  await p.clock.tick(0);
  assert.equal(p.toast(), 'the VM is not running');
  assert.equal(p.$('#sb-cp-save').disabled, false);

  // Roll back asks first; a failure stays in the dialog, a success closes it.
  rows()[2].querySelector('button').click();
  await p.clock.tick(0);
  assert.equal(p.confirm().title, 'Roll back to “odd”?');
  assert.equal(p.confirm().ok, 'Roll Back');
  p.$('#confirm-ok').click();
  await p.clock.tick(0);
  assert.equal(p.toast(), 'checkpoint not found');
  assert.equal(p.$('#sandbox-dialog').hidden, false);
  rows()[1].querySelector('button').click();
  await p.clock.tick(0);
  p.$('#confirm-ok').click();
  await p.clock.tick(0);
  assert.deepEqual(p.invoked('vm_rollback').map((c) => c.args).pop(), { id: 'vm-cp-000001', name: 'before-install' });
  assert.equal(p.toast(), 'Rolled back to “before-install”. Terminals reconnect in a moment.');
  assert.equal(p.$('#sandbox-dialog').hidden, true);

  // Saving the settings of a VM session only renames it.
  await p.run('sandboxSettings');
  p.$('#sb-name').value = 'Renamed';
  p.$('#sb-submit').click();
  await p.clock.tick(100);
  assert.equal(p.rows()[1].querySelector('.tab-title').textContent, 'Renamed');
  assert.equal(p.invoked('pty_spawn').length, 2);
  p.close();
});
