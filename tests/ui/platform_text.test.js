// On this platform no text the page shows names the Mac's places, programs or keys: the Key
// Bindings panel (recording bar, a taken combination, a reserved one), the Keyboard Shortcuts
// list and the Permissions panel are opened and every shown text is read. The Mac's table keeps
// its own wording for a Mac build.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { loadPage, UI_DIR } = require('./page');

// The table as the core serves it here: this platform's keys first, its reserved list.
function linuxTable() {
  const table = JSON.parse(fs.readFileSync(path.join(UI_DIR, 'commands.json'), 'utf8'));
  const mine = table.platforms.linux;
  for (const command of table.commands) {
    for (const field of ['keys', 'fixed']) {
      const first = (mine[field] || {})[command.id];
      if (first) command[field] = [...new Set([...first, ...(command[field] || [])])];
    }
  }
  table.reserved = mine.reserved;
  delete table.platforms;
  return table;
}

const MAC_WORDS = /[⌘⌥⌃⇧]|macOS|System Settings|Finder|this Mac|Keychain/;

// Every text a person or a screen reader gets from the document.
function shownTexts(document) {
  const out = [document.body.textContent];
  for (const node of document.querySelectorAll('*')) {
    for (const attr of ['title', 'aria-label', 'placeholder']) {
      if (node.hasAttribute(attr)) out.push(node.getAttribute(attr));
    }
  }
  return out;
}

function assertNoMacWords(texts, where) {
  for (const text of texts) assert.doesNotMatch(String(text), MAC_WORDS, where);
}

test('key bindings, shortcuts list, recording and permissions say nothing of the Mac', async () => {
  const table = linuxTable();
  const p = loadPage({
    files: ['commands.js', 'options.js', 'keybindings.js', 'permissions.js'],
    handlers: {
      keys_get: () => ({ table, overrides: { bindings: {}, global: {} }, path: '/data/keybindings.json', error: null,
        accels: {}, globalStatus: {}, globalsEnabled: true }),
      options_get: () => ({}),
      permissions_status: () => ({ checks: [] }),
      keys_reveal: () => null,
    },
    before(window) {
      window.said = [];
      window.OTToast = (text) => window.said.push(text);
      window.OTAnnounce = (text) => window.said.push(text);
      window.OTConfirm = (q) => { window.said.push(JSON.stringify(q)); return Promise.resolve(false); };
    },
  });
  const { window, document } = p;
  await window.OTCommands.ready;
  await p.clock.tick(0);
  const key = (code, init) => document.body.dispatchEvent(new window.KeyboardEvent('keydown',
    { code, key: init.key || code, bubbles: true, cancelable: true, ...init }));
  const $ = (sel) => document.querySelector(sel);
  const row = (id) => [...document.querySelectorAll('.keys-row')].find((r) => r.dataset.id === id && !r.closest('[hidden]'));

  await window.OTKeys.open('Text');
  for (const details of document.querySelectorAll('details')) details.open = true;
  assert.equal($('#keys-search').placeholder, 'Search (split, Ctrl+Shift+D)');
  assert.match(row('copy').textContent, /Ctrl\s*Shift\s*C/, 'the copy command shows this platform\'s key');
  assertNoMacWords(shownTexts(document), 'Key Bindings panel');

  // A combination the desktop took while the bar waited.
  row('find').querySelector('.keys-plus').click();
  assertNoMacWords([$('.keys-bar-text').textContent], 'recording bar');
  key('MetaLeft', { key: 'Meta', metaKey: true });
  window.dispatchEvent(new window.Event('blur'));
  await p.clock.tick(0);
  assert.match($('.keys-msg').textContent, /went to the desktop/);
  assertNoMacWords([$('.keys-msg').textContent], 'taken combination');

  // A reserved combination: as a key it asks first, as a global hotkey it is refused.
  const C = window.OTCommands;
  const reserved = C.check('find', 'Cmd+A');
  assert.equal(reserved.confirm[0], 'Your desktop uses Super+A: it shows the app grid, so Ombrel usually never sees it.'
    + ' It only works if that shortcut is off in the desktop’s keyboard settings.');
  const texts = [reserved.confirm.join(' '), C.check('find', 'Cmd+A', { recorded: true }).note,
    C.check('showOmbrel', 'Cmd+A', { global: true }).error, C.check('showOmbrel', 'Shift+K', { global: true }).error,
    C.check('find', 'WheelUp').error, C.check('find', 'Ctrl+Shift+C').error, C.check('find', 'Ctrl+R').cost];
  assert.ok(texts.every(Boolean), JSON.stringify(texts));
  assertNoMacWords(texts, 'binding checks');

  await window.OTKeys.open('Sessions');
  row('newTab').querySelector('.keys-global-add').click();
  assertNoMacWords([$('.keys-bar-text').textContent], 'global recording bar');
  key('Escape', { key: 'Escape' });
  await p.clock.tick(0);

  await window.OTOptions.open('keybindings');
  await p.clock.tick(0);
  assertNoMacWords(shownTexts(document), 'Keyboard Shortcuts list');

  window.OTPermissions.open({ checks: [] });
  await p.clock.tick(0);
  assertNoMacWords(shownTexts(document), 'Permissions panel');
  assertNoMacWords(window.said, 'toasts and announcements');
  p.close();
});

test('the Mac keeps its own words, and both systems have a text for every key', async () => {
  const { platformTexts } = await import(pathToFileURL(path.join(UI_DIR, 'src', 'shared', 'platform.js')).href);
  const mac = platformTexts('mac');
  const linux = platformTexts('linux');
  assert.equal(mac['perms.note'], 'After an update, macOS may ask again.');
  assert.equal(mac['vm.none'], 'No Linux VMs on this Mac.');
  assert.equal(mac['sandbox.keychain'], 'Allow Keychain');
  assert.deepEqual(Object.keys(linux).sort(), Object.keys(mac).sort());
  for (const [key, text] of Object.entries(linux)) assert.doesNotMatch(text, MAC_WORDS, key);
});

// The window page as each system's shell serves it: the sandbox dialog, Options › Linux VMs,
// Agent Access and the bash note say what that system's sandbox, VMs, build tools and bash are.
async function systemWords(platform) {
  const { booted } = require('./window_page');
  const p = await booted({
    desktop: platform === 'mac' ? { platform: 'mac' } : {},
    after: ['options.js', 'shells.js'],
    handlers: {
      vm_list: () => [],
      agents_get: () => ({ settings: { enabled: true, defaultMode: 'full', allowCodeHosts: false, clients: {}, blocked: {} },
        connected: [], socket: '/s', mcp: '/opt/ombrel', revision: 1 }),
      shell_info: () => ({ login: '/bin/bash', setting: '', setting_ok: true, current: '/bin/bash', kind: 'bash',
        integrated: true, available: [] }),
    },
  });
  const words = {};
  await p.run('newSandbox');
  words.secrets = p.$('#sb-secrets-row').textContent.trim();
  words.fine = p.$('#sb-fine').textContent;
  await p.window.OTOptions.open('vms');
  await p.clock.tick(100);
  words.vms = p.$('.vm-note').textContent;
  await p.window.OTOptions.open('shell');
  await p.clock.tick(100);
  words.bash = p.$('.shell-note').textContent;
  p.window.OTOptions.close();
  await p.run('agents');
  await p.clock.tick(50);
  words.hosts = p.$('#ag-hosts').closest('label').textContent;
  p.close();
  return words;
}

test('sandbox, Linux VMs, Agent Access and bash say what this system does; a Mac build keeps its words', async () => {
  const here = await systemWords('linux');
  assertNoMacWords(Object.values(here), 'the window page');
  for (const text of Object.values(here)) {
    assert.doesNotMatch(text, /AppleScript|APFS|Mail, Messages|xcodebuild|swift test|\bOmbrel' |a Ombrel/, text);
  }
  assert.equal(here.secrets, 'Protect secrets: SSH and GnuPG keys and their agents, cloud and CLI tokens (AWS, Azure,'
    + ' Kubernetes, Docker, gh, gcloud), git, npm, PyPI and .netrc credentials, pass, the desktop’s keyrings, browser data'
    + ' (Firefox, Chrome, Chromium, Brave, Edge, Vivaldi), mail (Thunderbird, Evolution), Signal');
  assert.match(here.fine, /^Always blocked: your desktop’s display .*~\/\.bashrc, and touching Ombrel's own data\.$/);
  assert.match(here.vms, /copy-on-write overlay \(qcow2\) on one Debian image/);
  assert.match(here.hosts, /ask for access \(cargo, make, pytest, go test…\)\. Off:/);
  assert.match(here.bash, /^New terminals start \/bin\/bash\. bash \(3\.2 and later, so any bash a Linux system has\): command log/);

  const mac = await systemWords('mac');
  assert.equal(mac.secrets, 'Protect secrets: SSH keys, cloud and CLI tokens, browser data, Mail, Messages');
  assert.equal(mac.fine, 'Always blocked: launching other apps, AppleScript, other terminals, editing startup files like'
    + " ~/.zshrc, and touching Ombrel's own data.");
  assert.match(mac.vms, /every VM is an APFS clone of one Debian image/);
  assert.match(mac.hosts, /\(swift test, xcodebuild, cargo, make…\)/);
  assert.match(mac.bash, /bash \(3\.2 and later\): command log/);
});
