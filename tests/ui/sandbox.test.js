// The sandbox dialog in the whole window page: its three modes, both kinds, the home choices and
// folder list, how it closes, the specs the new sessions start with and how they are marked.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { booted } = require('./window_page');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function sandboxPage({ picks = [], cwd = null, handlers = {} } = {}) {
  const p = await booted({ handlers: { pty_info: () => ({ process: 'zsh', cwd }), ...handlers } });
  p.picked = [];
  const queue = [...picks];
  p.window.otShell.dialog.open = (options) => {
    p.picked.push(JSON.parse(JSON.stringify(options)));
    const next = queue.shift();
    return next instanceof Error ? Promise.reject(next) : Promise.resolve(next === undefined ? null : next);
  };
  p.dialog = () => p.$('#sandbox-dialog');
  p.shown = () => !p.dialog().hidden;
  p.pick = async (name, value) => {
    const input = p.$(`input[name="${name}"][value="${value}"]`);
    input.checked = true;
    input.dispatchEvent(new p.window.Event('change', { bubbles: true }));
    await p.clock.tick(0);
  };
  p.type = (id, text) => { p.$(id).value = text; };
  p.submit = async () => { p.$('#sb-submit').click(); await p.clock.tick(300); };
  p.folders = () => p.$$('#sb-folders li').map((li) => {
    const box = li.querySelector('input');
    return [li.querySelector('.sb-path').title, box.checked, box.disabled];
  });
  p.spawns = () => p.invoked('pty_spawn').map((c) => c.args);
  return p;
}

test('a new light sandbox: defaults, picked folders, the hide row, and the session it starts', async () => {
  const p = await sandboxPage({ picks: [['/home/u/proj', '/home/u/proj', 7], null, new Error('no portal')] });
  await p.run('newSandbox');
  assert.ok(p.shown());
  assert.equal(p.$('#sb-title').textContent, 'New sandbox session');
  assert.equal(p.$('#sb-submit').textContent, 'Create sandbox session');
  assert.equal(p.$('#sb-cmd-row').hidden, true);
  assert.equal(p.$('#sb-edit-note').hidden, true);
  assert.equal(p.document.activeElement, p.$('#sb-name'));
  assert.equal(p.$('input[name="sb-kind"]:checked').value, 'light');
  assert.equal(p.$('input[name="sb-home"]:checked').value, 'read');
  assert.equal(p.$('#sb-hint').textContent, 'Folders added here can be changed. Untick "can change" to keep one read-only.');
  assert.equal(p.$('#sb-hide-row').hidden, true);
  assert.deepEqual(['#sb-net', '#sb-secrets', '#sb-keychain', '#sb-hide'].map((id) => p.$(id).checked), [true, true, false, true]);
  assert.equal(p.$('#sb-vm').hidden, true);

  // Picked folders join once each; a cancelled or failed picker adds nothing.
  for (let i = 0; i < 3; i++) { p.$('#sb-add').click(); await p.clock.tick(0); }
  assert.deepEqual(p.picked[0], { directory: true, multiple: true, title: 'Choose folders for the sandbox' });
  assert.deepEqual(p.folders(), [['/home/u/proj', true, false]]);
  assert.equal(p.$('#sb-folders .sb-remove').getAttribute('aria-label'), 'Remove /home/u/proj');

  await p.pick('sb-home', 'pick');
  assert.equal(p.$('#sb-hide-row').hidden, false);
  assert.equal(p.$('#sb-hint').textContent, 'Only these folders are usable. Tick "can change" to allow edits.');
  p.type('#sb-name', '  untrusted  ');
  await p.submit();
  assert.ok(!p.shown());
  const spawn = p.spawns()[1];
  assert.equal(spawn.cwd, '/home/u/proj');
  assert.equal(spawn.vm, null);
  assert.match(spawn.sandbox.id, UUID);
  assert.deepEqual({ ...spawn.sandbox, id: 'x' }, {
    kind: 'light', id: 'x', home: 'pick', wholeHome: false, hideRest: true, shares: [{ path: '/home/u/proj', rw: true }],
    network: true, protectSecrets: true, keychain: false,
  });

  // Marked everywhere: the sidebar row, the pane and its head, the status bar, the widget's name.
  const row = p.rows()[1];
  assert.ok(row.classList.contains('sandboxed'));
  assert.equal(row.querySelector('.tab-title').textContent, 'untrusted');
  const summary = 'light sandbox · 1 folder, rest hidden · internet on · secrets protected';
  const badge = row.querySelector('.sandbox-badge');
  assert.equal(badge.textContent, 'SANDBOX');
  assert.equal(badge.title, `${summary} (click to view or change)`);
  assert.equal(badge.getAttribute('aria-label'), `Sandbox settings: ${summary}`);
  const pane = p.panes()[0];
  assert.ok(pane.classList.contains('sandboxed'));
  assert.ok(pane.querySelector('.pane-head .sandbox-badge'));
  assert.equal(p.$('#status-sandbox').hidden, false);
  assert.equal(p.$('#status-sandbox .status-sandbox-text').textContent, summary);
  assert.match(p.terms[1].textarea.getAttribute('aria-label'), / \(sandbox\)$/);

  // The badge opens the session's settings; a normal session hides the status bar's place.
  badge.click();
  await p.clock.tick(0);
  assert.equal(p.$('#sb-title').textContent, 'Sandbox settings');
  p.$('#sb-cancel').click();
  await p.run('cycleTab:1');
  assert.equal(p.$('#status-sandbox').hidden, true);
  assert.doesNotMatch(p.terms[0].textarea.getAttribute('aria-label'), /sandbox/);
  p.close();
});

test('editing: the write mode unticks and locks the boxes, saving keeps the id and drops hideRest', async () => {
  const p = await sandboxPage({ picks: [['/w/a', '/w/b']] });
  await p.run('newSandbox');
  p.$('#sb-add').click();
  await p.clock.tick(0);
  p.$$('#sb-folders input')[1].click();   // /w/b read-only
  await p.pick('sb-home', 'pick');
  await p.pick('sb-home', 'read');
  p.type('#sb-name', 'Walled');
  await p.submit();
  const made = p.spawns()[1].sandbox;
  assert.deepEqual([made.home, made.hideRest, made.shares], ['read', false, [{ path: '/w/a', rw: true }, { path: '/w/b', rw: false }]]);

  await p.run('sandboxSettings');
  assert.equal(p.$('#sb-title').textContent, 'Sandbox settings');
  assert.equal(p.$('#sb-submit').textContent, 'Save');
  assert.equal(p.$('#sb-name').value, 'Walled');
  assert.equal(p.$('#sb-edit-note').hidden, false);
  assert.equal(p.$('#sb-checkpoints').hidden, true);
  assert.ok(p.$$('input[name="sb-kind"]').every((r) => r.disabled));
  assert.deepEqual(p.folders(), [['/w/a', true, false], ['/w/b', false, false]]);
  await p.pick('sb-home', 'write');
  assert.deepEqual(p.folders(), [['/w/a', false, true], ['/w/b', false, true]]);
  assert.equal(p.$('#sb-hint').textContent, 'Optional: folders added here become read-only inside the sandbox.');
  p.type('#sb-name', '');
  await p.submit();
  assert.equal(p.toast(), 'Sandbox settings saved. New terminals in this session use them.');
  assert.equal(p.spawns().length, 2, 'running terminals keep their rules; nothing restarts');
  assert.equal(p.rows()[1].querySelector('.tab-title').textContent !== 'Walled', true, 'an empty name brings the automatic one back');

  // The next terminal of the session starts under the saved spec, with the same id.
  await p.run('newTerminal');
  const next = p.spawns()[2].sandbox;
  assert.deepEqual(next, { ...made, home: 'write', wholeHome: true, shares: [{ path: '/w/a', rw: false }, { path: '/w/b', rw: false }] });
  p.close();
});

test('run mode: a blank command keeps the dialog, a command names the session and is typed 700 ms later', async () => {
  const p = await sandboxPage();
  await p.run('runSandboxed');
  assert.equal(p.$('#sb-title').textContent, 'Run in sandbox');
  assert.equal(p.$('#sb-submit').textContent, 'Run in sandbox');
  assert.equal(p.$('#sb-cmd-row').hidden, false);
  assert.equal(p.document.activeElement, p.$('#sb-cmd'));
  p.type('#sb-cmd', '   ');
  p.$('#sb-name').focus();
  await p.submit();
  assert.ok(p.shown());
  assert.equal(p.document.activeElement, p.$('#sb-cmd'));
  assert.equal(p.spawns().length, 1);

  const long = 'npm install && npm test && npm run build --verbose';
  p.type('#sb-cmd', ` ${long} `);
  p.$('#sb-submit').click();
  await p.clock.tick(100);
  assert.equal(p.rows()[1].querySelector('.tab-title').textContent, long.slice(0, 40));
  const id = p.spawns().length;
  assert.ok(!p.writes().some((w) => w.data.includes('npm')), 'not typed before 700 ms');
  await p.clock.tick(700);
  assert.deepEqual(p.writes().filter((w) => w.data.includes('npm')), [{ id, data: `${long}\r` }]);
  p.close();
});

test('the dialog closes by Cancel, ×, Esc and the backdrop, and keeps its keys from the page', async () => {
  const p = await sandboxPage();
  let reached = 0;
  p.window.addEventListener('keydown', () => { reached++; });
  const ways = [
    () => p.$('#sb-cancel').click(),
    () => p.$('#sb-x').click(),
    () => p.key(p.$('#sb-name'), 'Escape'),
    () => p.dialog().dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true })),
  ];
  for (const close of ways) {
    await p.run('newSandbox');
    p.key(p.$('#sb-name'), 'a');
    p.key(p.$('#sb-name'), 't', { metaKey: true, altKey: true });
    assert.ok(p.shown());
    // A press inside the form is not the backdrop.
    p.$('#sb-form').dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true }));
    assert.ok(p.shown());
    close();
    await p.clock.tick(100);
    assert.ok(!p.shown());
  }
  assert.equal(reached, 0);
  // Tab goes round the dialog.
  await p.run('newSandbox');
  p.$('#sb-submit').focus();
  p.key(p.$('#sb-submit'), 'Tab');
  assert.equal(p.document.activeElement, p.$('#sb-x'));
  p.key(p.$('#sb-x'), 'Tab', { shiftKey: true });
  assert.equal(p.document.activeElement, p.$('#sb-submit'));
  assert.equal(p.spawns().length, 1);
  p.close();
});

test('a Linux VM: the focused folder shared, the chosen size, the VM pane spawn and its label', async () => {
  const p = await sandboxPage({
    handlers: { pty_info: ({ id }) => ({ process: id === 1 ? 'zsh' : 'ombrel-terminal', cwd: '/home/u/app' }) },
  });
  await p.clock.tick(1600);
  await p.run('newSandbox');
  await p.pick('sb-kind', 'vm');
  for (const id of ['#sb-homes', '#sb-secrets-row', '#sb-keychain-row', '#sb-fine', '#sb-hide-row']) assert.equal(p.$(id).hidden, true, id);
  assert.equal(p.$('#sb-vm').hidden, false);
  assert.deepEqual([...p.$('#sb-size').options].map((o) => o.textContent),
    ['2 CPUs · 4 GB', '4 CPUs · 4 GB', '4 CPUs · 8 GB', '8 CPUs · 16 GB']);
  assert.equal(p.$('#sb-size').value, '4:4');
  assert.equal(p.$('#sb-hint').textContent, 'Shared into the VM at the same path. Tick "can change" to let the VM edit them.');
  assert.deepEqual(p.folders(), [['/home/u/app', true, false]]);
  // While any folder is shared, the dialog says what that does to keeping the VM.
  const note = () => (p.$('#sb-share-note') && !p.$('#sb-share-note').hidden ? p.$('#sb-share-note').textContent : null);
  assert.equal(note(), 'With a shared folder, Keep VM and quitting shut the VM down instead of saving it: it starts afresh next time.');
  // A folder removed by hand stays removed until the kind changes again.
  p.$('#sb-folders .sb-remove').click();
  assert.deepEqual(p.folders(), []);
  assert.equal(note(), null);
  await p.pick('sb-kind', 'light');
  await p.pick('sb-kind', 'vm');
  assert.deepEqual(p.folders(), [['/home/u/app', true, false]]);
  assert.equal(note(), 'With a shared folder, Keep VM and quitting shut the VM down instead of saving it: it starts afresh next time.');
  await p.pick('sb-kind', 'light');
  assert.equal(note(), null, 'a light sandbox keeps no VM');
  await p.pick('sb-kind', 'vm');
  p.$('#sb-size').value = '8:16';
  p.$('#sb-net').click();
  await p.submit();
  const spawn = p.spawns()[1];
  assert.equal(spawn.sandbox, null);
  assert.equal(spawn.cwd, '/home/u/app');
  assert.match(spawn.vmKey, /^o[0-9a-f]{8}$/);
  assert.match(spawn.vm.id, UUID);
  assert.deepEqual({ ...spawn.vm, id: 'x' }, { kind: 'vm', id: 'x', cpus: 8, memoryGB: 16, shares: [{ path: '/home/u/app', rw: true }], network: false });
  assert.equal(p.rows()[1].querySelector('.tab-title').textContent, 'Linux VM');
  assert.equal(p.$('#status-sandbox .status-sandbox-text').textContent, 'Linux VM · 8 CPUs · 16 GB · 1 shared folder · offline');

  // Its pane is labelled as the VM while its process is the VM terminal program.
  await p.clock.tick(1600);
  assert.deepEqual(p.$$('#workspace .pane-name').map((n) => n.textContent), ['Linux VM']);
  p.close();
});

test('a Linux VM from a terminal in "/" shares nothing; a normal session from a sandbox starts at home', async () => {
  const p = await sandboxPage({ cwd: '/' });
  await p.clock.tick(1600);
  await p.run('newSandbox');
  await p.pick('sb-kind', 'vm');
  assert.deepEqual(p.folders(), []);
  await p.pick('sb-kind', 'light');
  await p.submit();
  assert.equal(p.spawns()[1].cwd, '/', 'a light sandbox without folders starts where the focused terminal was');
  await p.run('newTab');
  const fresh = p.spawns()[2];
  assert.equal(fresh.cwd, null);
  assert.equal(fresh.sandbox, null);

  await p.run('sandboxSettings');
  assert.ok(!p.shown());
  assert.equal(p.toast(), 'This session isn’t a sandbox. Start one with New Sandbox Session.');
  // The empty window's and the sidebar's buttons open the dialog in mode new.
  p.$('#btn-new-sandbox').click();
  await p.clock.tick(0);
  assert.equal(p.$('#sb-title').textContent, 'New sandbox session');
  p.close();
});
