// The permissions panel's page side in jsdom with a stub invoke: rows per status and their
// buttons, the check cycle and its failure line, the box, closing and focus, keys kept from the
// terminal, the command, the start-up ask, the vm-unreachable rule and Options › Permissions.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const row = (id, title, status, text, open) => ({ id, title, status, text, open });
const LOCAL_OK = row('local_network', 'Local Network', 'ok', 'Ombrel can reach devices on your network.', 'local_network');
const LOCAL_BLOCKED = row('local_network', 'Local Network', 'missing',
  'macOS is blocking Ombrel from your local network. Turn on Ombrel Terminal under Local Network.', 'local_network');
const ALL = [
  LOCAL_BLOCKED,
  row('full_disk', 'Full Disk Access', 'unknown', 'This build has no bundled Ombrel Terminal Auditor.', null),
  row('little_snitch', 'Little Snitch', 'info', 'Little Snitch may also be blocking Ombrel Terminal.', 'little_snitch'),
  row('lulu', 'LuLu', 'surprise', 'LuLu is installed.', 'lulu'),
];

function page(handlers = {}, extra = {}) {
  const said = [];
  const commands = {};
  let accept;
  const accepted = new Promise((resolve) => { accept = resolve; });
  // The rows below are a Mac's; a test of this system's own rows names 'linux'.
  const p = loadPage({
    desktop: { platform: extra.platform || 'mac' },
    files: [...(extra.files || []), 'permissions.js'],
    before: (w) => {
      w.OTAnnounce = (text, opts) => said.push({ text, assertive: !!(opts && opts.assertive) });
      w.OTToast = (text, opts) => said.push({ toast: text, error: !!(opts && opts.error) });
      w.OTCommands = { implement: (map) => Object.assign(commands, map) };
      w.OTTerms = { accepted };
      if (extra.smoke) w.__OT_SMOKE__ = true;
    },
    handlers: {
      permissions_dismissed: () => false,
      permissions_dismiss: () => null,
      permissions_status: () => [LOCAL_OK],
      permissions_startup: () => ({ show: false }),
      permissions_open: () => null,
      options_get: () => ({}),
      ...handlers,
    },
  });
  Object.assign(p, { said, commands, accept });
  return p;
}

const $ = (p, id) => p.document.getElementById(id);
const rowsOf = (list) => [...list.querySelectorAll('li')].map((li) => {
  const button = li.querySelector('button');
  return {
    cls: li.className,
    icon: li.querySelector('.perm-icon').textContent,
    label: li.querySelector('.perm-icon').getAttribute('aria-label'),
    tip: li.querySelector('.perm-text').title,
    button: button ? `${button.textContent}${button.classList.contains('primary') ? ' (primary)' : ''}` : null,
  };
});

test('rows per status: icon, label, tooltip and button, and what the button opens', async () => {
  const p = page({ permissions_open: ({ which }) => { if (which === 'lulu') throw 'not installed'; return null; } });
  p.window.OTPermissions.open({ checks: ALL });
  await settle();
  assert.deepEqual(rowsOf($(p, 'perms-list')), [
    { cls: 'perm-row missing', icon: '!', label: 'Needs attention', tip: LOCAL_BLOCKED.text, button: 'Open Settings (primary)' },
    { cls: 'perm-row unknown', icon: '?', label: 'Unknown', tip: ALL[1].text, button: null },
    { cls: 'perm-row info', icon: 'i', label: 'Note', tip: ALL[2].text, button: 'Open Little Snitch' },
    { cls: 'perm-row unknown', icon: '?', label: 'Unknown', tip: 'LuLu is installed.', button: 'Open LuLu' },
  ]);
  assert.equal($(p, 'perms-list').querySelector('.perm-title').textContent, 'Local Network');
  const buttons = $(p, 'perms-list').querySelectorAll('button');
  buttons[0].click();
  buttons[2].click();
  await settle();
  assert.deepEqual(p.invoked('permissions_open').map((c) => c.args), [{ which: 'local_network' }, { which: 'lulu' }]);
  assert.deepEqual(p.said.filter((s) => s.toast), [{ toast: "Couldn't open it: not installed", error: true }]);
  p.close();
});

test('the panel: dialog, note, box, focus on Done, closing every way gives focus back', async () => {
  const p = page({ permissions_dismissed: () => true }, { platform: 'linux' });
  const before = p.document.createElement('button');
  $(p, 'frame').append(before);
  before.focus();
  p.window.OTPermissions.open({ checks: [LOCAL_OK] });
  await settle();
  const overlay = $(p, 'perms');
  assert.equal(overlay.parentElement, $(p, 'frame'));
  const dialog = overlay.querySelector('[role="dialog"]');
  assert.equal(dialog.getAttribute('aria-labelledby'), 'perms-title');
  assert.equal($(p, 'perms-title').textContent, 'Permissions');
  assert.equal($(p, 'perms-close').getAttribute('aria-label'), 'Close permissions');
  // Nothing here asks again after an update, so there is no note.
  assert.equal(overlay.querySelector('.perms-note').hidden, true);
  assert.equal(overlay.querySelector('.perms-dismiss').textContent, " Don't show again for this build");
  assert.equal($(p, 'perms-dismiss').checked, true);
  assert.equal(p.document.activeElement, $(p, 'perms-done'));
  assert.equal(overlay.dataset.auto, undefined);
  assert.equal(p.invoked('permissions_status').length, 0, 'given checks are drawn, not checked again');

  $(p, 'perms-dismiss').click();
  await settle();
  assert.deepEqual(p.invoked('permissions_dismiss').map((c) => c.args), [{ dismiss: false }]);

  const closers = [
    () => p.key($(p, 'perms-done'), 'Escape'),
    () => $(p, 'perms-close').click(),
    () => $(p, 'perms-done').click(),
    () => overlay.dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true })),
  ];
  for (const closeIt of closers) {
    p.window.OTPermissions.open({ checks: [LOCAL_OK] });
    await settle();
    assert.ok(p.window.OTPermissions.isOpen());
    closeIt();
    assert.equal(p.window.OTPermissions.isOpen(), false);
    assert.equal(overlay.hidden, true);
    assert.equal(p.document.activeElement, before);
  }
  // A press inside the dialog is not a press on the backdrop.
  p.window.OTPermissions.open({ checks: [LOCAL_OK] });
  dialog.dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true }));
  assert.ok(p.window.OTPermissions.isOpen());
  p.close();
});

test('Tab cycles through enabled controls, and no key reaches the terminal', async () => {
  const p = page();
  const seen = [];
  p.window.addEventListener('keydown', (e) => seen.push(e.key));
  p.window.OTPermissions.open({ checks: [LOCAL_OK] });
  await settle();
  const order = () => p.document.activeElement.id || p.document.activeElement.textContent;
  const walk = [];
  for (let i = 0; i < 5; i++) { p.key(p.document.activeElement, 'Tab'); walk.push(order()); }
  assert.deepEqual(walk, ['perms-close', 'Open Settings', 'perms-dismiss', 'perms-check', 'perms-done']);
  p.key(p.document.activeElement, 'Tab', { shiftKey: true });
  assert.equal(order(), 'perms-check');
  const typed = p.key(p.document.activeElement, 'a');
  p.key(p.document.activeElement, 'c', { ctrlKey: true });
  assert.deepEqual(seen, []);
  assert.equal(typed.defaultPrevented, false, 'typing inside the dialog still works there');
  p.close();
});

test('check cycle: Checking…, the rows and an announcement of what changed, then the failure line', async () => {
  let answer;
  const p = page({ permissions_status: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
  p.window.OTPermissions.open({ checks: [LOCAL_BLOCKED] });
  await settle();
  $(p, 'perms-check').click();
  await settle();
  const list = $(p, 'perms-list');
  const again = $(p, 'perms-check');
  assert.ok(list.classList.contains('checking'));
  assert.equal(again.disabled, true);
  assert.equal(again.textContent, 'Checking…');
  answer.resolve([LOCAL_OK]);
  await settle();
  assert.equal(list.classList.contains('checking'), false);
  assert.equal(again.disabled, false);
  assert.equal(again.textContent, 'Check again');
  assert.deepEqual(rowsOf(list).map((r) => r.cls), ['perm-row ok']);
  assert.deepEqual(p.said, [{ text: 'Local Network: Ombrel can reach devices on your network.', assertive: false }]);

  again.click();
  await settle();
  answer.reject('the blocking pool ended');
  await settle();
  assert.equal(list.textContent, "Couldn't check: the blocking pool ended");
  assert.equal(again.textContent, 'Check again');
  assert.equal(p.said.length, 1, 'an unchanged or failed check says nothing new');

  // Opening without checks runs one.
  p.window.OTPermissions.close();
  p.window.OTPermissions.open();
  await settle();
  assert.equal(p.invoked('permissions_status').length, 3);
  p.close();
});

test('the permissions command toggles the panel', async () => {
  const p = page();
  p.commands.permissions();
  await settle();
  assert.ok(p.window.OTPermissions.isOpen());
  p.commands.permissions();
  assert.equal(p.window.OTPermissions.isOpen(), false);
  p.close();
});

test('start-up: asked once the terms are accepted, shown only when the core says so', async () => {
  const shown = page({ permissions_startup: () => ({ show: true, new_build: true, dismissed: false, checks: [LOCAL_BLOCKED] }) });
  await settle();
  assert.equal(shown.invoked('permissions_startup').length, 0, 'not before the terms are accepted');
  shown.accept();
  await settle();
  assert.equal(shown.invoked('permissions_startup').length, 1);
  assert.ok(shown.window.OTPermissions.isOpen());
  assert.equal($(shown, 'perms').dataset.auto, 'true');
  assert.equal(rowsOf($(shown, 'perms-list'))[0].cls, 'perm-row missing');
  shown.close();

  const hidden = page();
  hidden.accept();
  await settle();
  assert.equal(hidden.invoked('permissions_startup').length, 1);
  assert.equal(hidden.window.OTPermissions.isOpen(), false);
  hidden.close();

  const failing = page({ permissions_startup: () => { throw 'no'; } });
  failing.accept();
  await settle();
  assert.equal(failing.window.OTPermissions.isOpen(), false);
  assert.deepEqual(failing.said, []);
  failing.close();

  const smoke = page({ permissions_startup: () => ({ show: true, checks: [] }) }, { smoke: true });
  smoke.accept();
  await settle();
  assert.equal(smoke.invoked('permissions_startup').length, 0);
  assert.equal(smoke.window.OTPermissions.isOpen(), false);
  smoke.close();
});

// A terminal stands in for the one the person types into: the panel that opens by itself leaves
// the keyboard there, a press inside or the panel's command takes it, and closing leaves it where
// the person went meanwhile.
test('opened by itself, the panel leaves the keyboard with the terminal until reached into', async () => {
  const p = page({ permissions_startup: () => ({ show: true, new_build: true, dismissed: false, checks: [LOCAL_BLOCKED] }) });
  const typing = p.document.createElement('textarea');
  typing.className = 'xterm-helper-textarea';
  const other = p.document.createElement('textarea');
  other.className = 'xterm-helper-textarea';
  p.document.body.append(typing, other);
  typing.focus();
  p.accept();
  await settle();
  const overlay = $(p, 'perms');
  assert.ok(p.window.OTPermissions.isOpen());
  assert.equal(p.document.activeElement, typing, 'the start-up panel took the keyboard');
  assert.ok(overlay.hasAttribute('data-ot-quiet'));
  let reached = 0;
  typing.addEventListener('keydown', () => reached++);
  typing.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: ' ', bubbles: true, cancelable: true }));
  assert.equal(reached, 1);
  assert.equal(p.window.OTPermissions.isOpen(), true, 'a key typed at the terminal pressed Done');

  // Its command, while it shows quietly, takes the keyboard into it rather than closing it.
  p.commands.permissions();
  await settle();
  assert.ok(p.window.OTPermissions.isOpen());
  assert.equal(p.document.activeElement, $(p, 'perms-done'));
  assert.equal(overlay.hasAttribute('data-ot-quiet'), false);
  p.commands.permissions();
  assert.equal(p.window.OTPermissions.isOpen(), false);
  assert.equal(p.document.activeElement, typing);

  // Quiet again (a VM that can't be reached); a press on a button takes the keyboard.
  await p.emit('vm-unreachable', {});
  assert.ok(overlay.hasAttribute('data-ot-quiet'));
  assert.equal(p.document.activeElement, typing);
  $(p, 'perms-check').focus();
  assert.equal(overlay.hasAttribute('data-ot-quiet'), false);
  p.window.OTPermissions.close();

  // Closed while quiet, the keyboard stays where the person moved it.
  p.window.OTPermissions.open({ auto: true });
  other.focus();
  p.window.OTPermissions.close();
  assert.equal(p.document.activeElement, other);
  await settle();
  p.close();
});

test('vm-unreachable: one toast and one opening in the page\'s life', async () => {
  const p = page();
  await p.emit('vm-unreachable', {});
  assert.ok(p.window.OTPermissions.isOpen());
  p.window.OTPermissions.close();
  await p.emit('vm-unreachable', {});
  assert.equal(p.window.OTPermissions.isOpen(), false);
  assert.deepEqual(p.said, [{ toast: "Can't reach the Linux VM. Local Network access may be off.", error: true }]);
  p.close();
});

test('Options › Permissions: compact rows checked on every drawing, and the way to the panel', async () => {
  const p = page({}, { files: ['options.js'] });
  await settle();
  await p.window.OTOptions.open('permissions');
  await settle();
  const list = $(p, 'opt-perms-list');
  assert.ok(list.classList.contains('compact'));
  assert.deepEqual(rowsOf(list).map((r) => r.cls), ['perm-row ok']);
  assert.equal(p.invoked('permissions_status').length, 1);
  assert.equal($(p, 'opt-perms-check').textContent, 'Check again');
  p.window.OTOptions.close();
  await p.window.OTOptions.open('permissions');
  await settle();
  assert.equal(p.invoked('permissions_status').length, 2);
  $(p, 'opt-perms-open').click();
  await settle();
  assert.ok(p.window.OTPermissions.isOpen());
  assert.ok(p.window.OTOptions.isOpen(), 'the panel opens above Options');
  p.key(p.document.activeElement, 'Escape');
  assert.equal(p.window.OTPermissions.isOpen(), false);
  assert.ok(p.window.OTOptions.isOpen());
  p.close();
});

// What the start-up check and the panel do with the same facts on each system: the Mac's privacy
// rows (Local Network, Full Disk Access, the firewall apps) mean nothing on Linux, so they are
// never drawn there and never open the panel; a row the person can act on does, on both.
test('start-up on Linux and on a Mac: rows shown and whether the panel opens by itself', async () => {
  const SANDBOX_MISSING = row('sandbox', 'Sandbox', 'missing',
    "Sandbox sessions need bubblewrap, which isn't installed. Install the bubblewrap package (sudo apt install bubblewrap).", null);
  const SANDBOX_OK = row('sandbox', 'Sandbox', 'ok', 'bubblewrap is installed, so sandbox sessions can start.', null);
  const LOCAL_UNTESTED = row('local_network', 'Local Network', 'unknown', "Couldn't test: no other device found on your network.", 'local_network');
  const FULL_DISK = row('full_disk', 'Full Disk Access', 'missing', 'Ombrel Terminal Auditor (the root helper) needs Full Disk Access to log processes.', 'full_disk');
  const cases = [
    // [what the core answered, rows a Linux panel draws or null when it stays shut, the same on a Mac]
    [{ show: true, new_build: true, checks: [LOCAL_UNTESTED] }, null, ['local_network']],
    [{ show: true, checks: [LOCAL_BLOCKED, FULL_DISK, ALL[2]] }, null, ['local_network', 'full_disk', 'little_snitch']],
    [{ show: true, checks: [SANDBOX_MISSING] }, ['sandbox'], ['sandbox']],
    [{ show: true, new_build: true, checks: [LOCAL_UNTESTED, SANDBOX_MISSING] }, ['sandbox'], ['local_network', 'sandbox']],
    [{ show: true, checks: [SANDBOX_OK] }, null, ['sandbox']],
    [{ show: false, dismissed: true, checks: [SANDBOX_MISSING] }, null, null],
  ];
  for (const [reply, linux, mac] of cases) {
    for (const [platform, expected] of [['linux', linux], ['mac', mac]]) {
      const p = page({ permissions_startup: () => reply }, { platform });
      p.accept();
      await settle();
      const where = `${platform}: ${JSON.stringify(reply)}`;
      assert.equal(p.window.OTPermissions.isOpen(), expected !== null, where);
      if (expected) {
        assert.deepEqual([...$(p, 'perms-list').querySelectorAll('.perm-row')].map((li) => li.dataset.id), expected, where);
        assert.equal($(p, 'perms').dataset.auto, 'true', where);
        assert.equal($(p, 'perms-list').querySelector('button') !== null, platform === 'mac' && expected[0] !== 'sandbox', where);
      }
      p.close();
    }
  }

  // Checked from the panel or Options, Linux draws only its own rows.
  const p = page({ permissions_status: () => [LOCAL_BLOCKED, FULL_DISK, SANDBOX_OK] }, { platform: 'linux', files: ['options.js'] });
  await settle();
  await p.window.OTOptions.open('permissions');
  await settle();
  assert.deepEqual(rowsOf($(p, 'opt-perms-list')).map((r) => r.cls), ['perm-row ok']);
  assert.equal($(p, 'opt-perms-list').textContent, '✓Sandbox bubblewrap is installed, so sandbox sessions can start.');
  p.close();
});

test('vm-unreachable on Linux: the toast says what happened, and there is no permission to show', async () => {
  const p = page({}, { platform: 'linux' });
  await p.emit('vm-unreachable', {});
  await p.emit('vm-unreachable', {});
  assert.equal(p.window.OTPermissions.isOpen(), false);
  assert.deepEqual(p.said, [{ toast: "Can't reach the Linux VM: it runs, but its network address can't be reached.", error: true }]);
  p.close();
});
