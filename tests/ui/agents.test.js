// Agent approvals and the connected-agents chip in the whole window page: the dialog's queue,
// its arming and key guards, withdrawn requests, the answers sent with api_reply, and the texts.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { booted } = require('./window_page');

const textModule = () => import(pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'src', 'app', 'agents', 'text.js')).href);

const client = (req, extra = {}) => ({ req, kind: 'client', client: 'claude', program: '/usr/bin/node', script: '/home/u/cli.js', interpreter: true, remember: true, defaultMode: 'full', ...extra });

async function approvalPage() {
  const p = await booted({ handlers: { api_reply: () => null } });
  p.dialog = () => p.document.getElementById('choice');
  p.buttons = () => [...p.document.querySelectorAll('#choice-actions button')];
  p.button = (label) => p.buttons().find((b) => b.textContent === label);
  p.replies = () => p.invoked('api_reply').map((c) => c.args);
  p.settle = async (ms = 0) => { await p.clock.tick(ms); for (let i = 0; i < 5; i++) await Promise.resolve(); };
  return p;
}

test('chip and announcement texts', async () => {
  const { chipText, statusAnnouncement, clientOptions } = await textModule();
  assert.equal(chipText([]), '');
  assert.equal(chipText(['claude']), 'AGENT · claude');
  assert.equal(chipText(['claude', 'claude']), 'AGENTS · claude');
  assert.equal(chipText(['a', 'b', 'a']), 'AGENTS · a, b');
  assert.equal(statusAnnouncement([], ['a', 'b']), 'Agent a, b connected.');
  assert.equal(statusAnnouncement(['a', 'b'], ['b', 'c']), 'Agent c connected. Agent a disconnected.');
  assert.equal(statusAnnouncement(['a'], ['a']), '');
  const primary = (o) => o.filter((x) => x.primary).map((x) => x.value);
  assert.deepEqual(primary(clientOptions(false, 'full')), ['full']);
  assert.deepEqual(primary(clientOptions(false, undefined)), ['full']);
  assert.deepEqual(primary(clientOptions(false, 'sandbox')), []);
  assert.deepEqual(primary(clientOptions(true, 'full')), []);
});

test('an approval is armed after 500 ms, guards early and held keys, and answers the chosen mode', async () => {
  const p = await approvalPage();
  await p.emit('api-approve', client(7, { script: null }));
  await p.settle();
  assert.equal(p.dialog().hidden, false);
  assert.equal(p.document.getElementById('choice-title').textContent, 'Let “claude” control Ombrel Terminal?');
  assert.match(p.document.getElementById('choice-detail').textContent, /this connection only/);
  assert.equal(p.document.activeElement, p.button('Deny'), 'the focus starts on Deny');
  assert.deepEqual(p.buttons().map((b) => b.textContent), ['Deny', 'Ask each time', 'Sandbox only', 'Full control']);
  assert.equal(p.button('Full control').classList.contains('primary'), false, 'an interpreter gets no primary');

  const early = p.key(p.button('Deny'), 'Enter');
  assert.equal(early.defaultPrevented, true, 'Return before arming is stopped');
  p.button('Sandbox only').click();
  await p.settle(100);
  assert.equal(p.dialog().hidden, false, 'a click before arming is ignored');
  await p.settle(500);
  assert.equal(p.key(p.button('Deny'), 'Enter', { repeat: true }).defaultPrevented, true, 'a held key is stopped');
  const up = new p.window.KeyboardEvent('keyup', { key: 'Enter', bubbles: true, cancelable: true });
  p.button('Deny').dispatchEvent(up);
  assert.equal(up.defaultPrevented, true, 'a release without an accepted press is stopped');
  p.button('Sandbox only').click();
  await p.settle(50);
  assert.equal(p.dialog().hidden, true);
  assert.deepEqual(p.replies(), [{ req: 7, result: { mode: 'sandbox' } }]);
  p.close();
});

test('queued approvals come one at a time, and withdrawn ones are skipped or closed', async () => {
  const p = await approvalPage();
  await p.emit('api-approve', client(1, { interpreter: false, script: null }));
  await p.emit('api-approve', client(2));
  await p.emit('api-approve', client(3));
  await p.settle();
  assert.equal(p.button('Full control').classList.contains('primary'), true);
  await p.emit('api-approve-cancel', { req: 2 });
  await p.settle(600);
  p.button('Full control').click();
  await p.settle(50);
  assert.deepEqual(p.replies()[0], { req: 1, result: { mode: 'full' } });
  // 2 was withdrawn while waiting: it is answered null without being shown; 3 comes next.
  await p.settle(50);
  assert.deepEqual(p.replies()[1], { req: 2, result: null });
  assert.equal(p.dialog().hidden, false);
  assert.match(p.document.getElementById('choice-detail').textContent, /tied to this exact script/);
  await p.emit('api-approve-cancel', { req: 3 });
  await p.settle(50);
  assert.equal(p.dialog().hidden, true, 'withdrawn while shown: closed');
  assert.deepEqual(p.replies()[2], { req: 3, result: null });

  // Escape answers null.
  await p.emit('api-approve', client(4));
  await p.settle(600);
  p.key(p.button('Deny'), 'Escape');
  await p.settle(50);
  assert.deepEqual(p.replies()[3], { req: 4, result: null });
  p.close();
});

test('an approval sent before the page listened is fetched once it does, and shown only once', async () => {
  const p = await booted({ handlers: { api_reply: () => null, api_pending: () => [client(5, { client: 'early' })] } });
  p.dialog = () => p.document.getElementById('choice');
  await p.clock.tick(0);
  for (let i = 0; i < 5; i++) await Promise.resolve();
  assert.equal(p.dialog().hidden, false);
  assert.equal(p.document.getElementById('choice-title').textContent, 'Let “early” control Ombrel Terminal?');
  // The same request arriving as an event as well opens no second dialog.
  await p.emit('api-approve', client(5, { client: 'early' }));
  await p.clock.tick(600);
  [...p.document.querySelectorAll('#choice-actions button')].find((b) => b.textContent === 'Full control').click();
  await p.clock.tick(1000);
  for (let i = 0; i < 5; i++) await Promise.resolve();
  assert.equal(p.dialog().hidden, true);
  assert.deepEqual(p.invoked('api_reply').map((c) => c.args), [{ req: 5, result: { mode: 'full' } }]);
  p.close();
});

test('the chip counts connections and names each agent once', async () => {
  const p = await approvalPage();
  const chip = p.document.getElementById('status-agents');
  assert.equal(chip.hidden, true);
  const said = async () => { await p.clock.tick(100); return p.document.getElementById('sr-polite').textContent; };
  await p.emit('agents-status', { connected: ['claude', 'claude'] });
  assert.equal(chip.hidden, false);
  assert.equal(chip.textContent, 'AGENTS · claude');
  assert.equal(await said(), 'Agent claude connected.');
  await p.emit('agents-status', { connected: ['keld'] });
  assert.equal(chip.textContent, 'AGENT · keld');
  assert.equal(await said(), 'Agent keld connected. Agent claude disconnected.');
  await p.emit('agents-status', { connected: [] });
  assert.equal(chip.hidden, true);
  assert.equal(await said(), 'Agent keld disconnected.');
  p.close();
});

test('the open panel’s Connected now line follows agents connecting and leaving', async () => {
  const p = await booted({
    handlers: { agents_get: () => ({ settings: { enabled: true, clients: {}, blocked: {} }, connected: ['claude'], mcp: '/opt/ombrel', revision: 1 }) },
  });
  await p.run('agents');
  const line = p.document.getElementById('ag-connected');
  assert.equal(line.textContent, 'Connected now: claude');
  await p.emit('agents-status', { connected: ['claude', 'keld', 'claude'] });
  assert.equal(line.textContent, 'Connected now: claude, keld');
  await p.emit('agents-status', { connected: [] });
  assert.equal(line.textContent, 'No agent is connected right now.');
  assert.equal(p.invoked('agents_get').length, 1, 'no second read of the policy');
  p.close();
});

test('a new pane is named after the shell the core starts, before its terminal reports its process', async () => {
  const core = { shell: '/bin/bash' };
  const p = await booted({ handlers: { api_reply: () => null, shell_info: () => ({ current: core.shell, kind: 'bash' }) } });
  const list = async () => {
    const req = p.invoked('api_reply').length + 100;
    await p.emit('api', { req, method: 'list_sessions', params: {}, mode: 'full', client: 'claude' });
    await p.clock.tick(50);
    const reply = p.invoked('api_reply').map((c) => c.args).find((a) => a.req === req);
    return reply.result.map((s) => s.terminals.map((t) => t.process));
  };
  const labels = () => p.$$('.pane-name').map((n) => n.textContent);
  assert.deepEqual(await list(), [['bash']]);
  assert.deepEqual(labels(), ['bash']);
  assert.match(p.$('#chip-shell-text').textContent, /^bash · 1 shell$/);

  // Another shell chosen in the options names the panes made from then on.
  core.shell = '/usr/bin/fish';
  await p.emit('options-changed', { key: 'shell', value: '/usr/bin/fish' });
  await p.clock.tick(50);
  await p.run('newTab');
  assert.deepEqual(await list(), [['bash'], ['fish']]);
  assert.deepEqual(labels(), ['fish'], 'the new session shown');
  p.close();
});

test('the panel edits one thing at a time on a fresh copy, so entries stored meanwhile survive', async () => {
  const core = {
    settings: {
      enabled: true, defaultMode: 'full', allowCodeHosts: false,
      clients: { 'claude|/usr/bin/node /p/cli.js': { name: 'claude', program: '/usr/bin/node /p/cli.js', mode: 'full' } },
      blocked: {},
    },
  };
  const sets = [];
  let revision = 1;
  let race = false;
  const p = await booted({
    handlers: {
      agents_get: () => {
        const answer = { settings: JSON.parse(JSON.stringify(core.settings)), connected: ['claude', 'claude'], socket: '/s', mcp: '/opt/ombrel', revision };
        if (race) {
          race = false;
          core.settings.blocked['late|/bin/late'] = { name: 'late', program: '/bin/late', when: 2 };
          revision++;
        }
        return answer;
      },
      agents_set: (args) => {
        if (args.revision !== revision) throw 'Agent Access changed while you were editing it (an agent was approved or blocked).';
        sets.push(args.settings); core.settings = args.settings; revision++; return null;
      },
      agents_disconnect: () => null,
    },
  });
  await p.run('agents');
  const panel = p.document.getElementById('agents');
  assert.equal(panel.hidden, false);
  assert.equal(p.document.getElementById('ag-cmd').textContent, 'claude mcp add ombrel -- "/opt/ombrel" --mcp');
  assert.equal(p.document.getElementById('ag-connected').textContent, 'Connected now: claude');
  assert.equal(p.document.getElementById('ag-blocked').textContent, 'Nothing blocked.');

  // The core blocks an agent while the panel is open; the person then changes claude's mode.
  core.settings.blocked['bad|/bin/bad'] = { name: 'bad', program: '/bin/bad', when: 1 };
  const select = p.document.querySelector('#ag-clients select');
  assert.equal(select.getAttribute('aria-label'), 'Access for claude');
  select.value = 'ask';
  select.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await p.clock.tick(50);
  assert.equal(sets.length, 1);
  assert.equal(sets[0].clients['claude|/usr/bin/node /p/cli.js'].mode, 'ask');
  assert.deepEqual(Object.keys(sets[0].blocked), ['bad|/bin/bad'], 'the block stored meanwhile survives');

  // The core stores another block between the panel's read and its save: the save is refused
  // and the edit applied again to a fresh copy, which keeps that block.
  race = true;
  const hosts = p.document.getElementById('ag-hosts');
  hosts.checked = true;
  hosts.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await p.clock.tick(50);
  assert.equal(sets.length, 2);
  assert.equal(sets[1].allowCodeHosts, true);
  assert.deepEqual(Object.keys(sets[1].blocked).sort(), ['bad|/bin/bad', 'late|/bin/late']);
  const told = p.document.getElementById('toast');
  assert.ok(!told || !/changed/.test(told.textContent), 'the refusal is not shown');

  const enabled = p.document.getElementById('ag-enabled');
  enabled.checked = false;
  enabled.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await p.clock.tick(50);
  assert.equal(sets[2].enabled, false);
  assert.equal(sets[2].clients['claude|/usr/bin/node /p/cli.js'].mode, 'ask');
  assert.match(p.toast(), /Agent access switched off/);

  p.key(panel.querySelector('#ag-close'), 'Escape');
  assert.equal(panel.hidden, true);
  p.close();
});

test('panel controls: remove, unblock, disconnect all, and the copy with its fallback', async () => {
  const core = {
    settings: {
      enabled: true, defaultMode: 'sandbox', allowCodeHosts: true,
      clients: { 'a|/bin/a': { name: 'a', program: '/bin/a', mode: 'full' } },
      blocked: { 'b|/bin/b': { name: 'b', program: '/bin/b', when: 0 } },
    },
  };
  let clipboardWorks = true;
  const p = await booted({
    handlers: {
      agents_get: () => ({ settings: JSON.parse(JSON.stringify(core.settings)), connected: [], socket: '/s', mcp: '/opt/ombrel' }),
      agents_set: ({ settings }) => { core.settings = settings; return null; },
      agents_disconnect: () => null,
      clipboard_write: () => { if (!clipboardWorks) throw 'refused'; return null; },
    },
  });
  await p.run('agents');
  assert.equal(p.$('#ag-default').value, 'sandbox');
  assert.equal(p.$('#ag-hosts').checked, true);
  assert.equal(p.$('#ag-connected').textContent, 'No agent is connected right now.');
  assert.equal(p.$('#ag-blocked .ag-when').textContent, '', 'a refusal time of 0 shows nothing');

  p.$$('#ag-clients button').find((b) => b.textContent === 'Remove').click();
  await p.clock.tick(50);
  assert.deepEqual(core.settings.clients, {});
  assert.equal(p.$('#ag-clients .ag-row'), null);
  p.$$('#ag-blocked button').find((b) => b.textContent === 'Unblock').click();
  await p.clock.tick(50);
  assert.deepEqual(core.settings.blocked, {});
  assert.equal(p.$('#ag-blocked').textContent, 'Nothing blocked.');

  p.$('#ag-copy').click();
  await p.clock.tick(50);
  assert.equal(p.toast(), 'Copied. Paste it into a terminal to add Ombrel to Claude Code.');
  clipboardWorks = false;
  p.$('#ag-copy').click();
  await p.clock.tick(50);
  assert.equal(p.toast(), 'Selected. Press Ctrl+Shift+C to copy.');
  assert.equal(String(p.window.getSelection()), p.$('#ag-cmd').textContent);

  p.$('#ag-kill').click();
  await p.clock.tick(50);
  assert.equal(p.invoked('agents_disconnect').length, 1);
  assert.equal(p.toast(), 'All agents disconnected.');
  p.close();
});

test('without the control API the panel says so', async () => {
  const p = await booted({ handlers: { agents_get: () => { throw 'state not managed'; } } });
  await p.run('agents');
  assert.equal(p.document.getElementById('agents').hidden, true);
  assert.equal(p.toast(), 'The control API is not running.');
  p.close();
});

test('an action approval names its terminal and answers allow or not', async () => {
  const p = await approvalPage();
  await p.emit('api-approve', { req: 9, kind: 'action', client: 'claude', program: '/bin/x', action: 'type "ls" into the terminal', terminal: 1 });
  await p.settle();
  assert.equal(p.document.getElementById('choice-title').textContent, 'claude wants to act');
  assert.equal(p.document.getElementById('choice-body').textContent, 'type "ls" into the terminal');
  assert.match(p.document.getElementById('choice-detail').textContent, /^In .+ › /);
  assert.deepEqual(p.buttons().map((b) => b.textContent), ['Deny', 'Allow']);
  await p.settle(600);
  p.button('Allow').click();
  await p.settle(50);
  assert.deepEqual(p.replies(), [{ req: 9, result: { allow: true } }]);

  await p.emit('api-approve', { req: 10, kind: 'action', client: 'claude', action: 'x', terminal: 99 });
  await p.settle();
  assert.equal(p.document.getElementById('choice-detail').hidden, true, 'no pane shows that terminal');
  await p.emit('api-approve-cancel', { req: 10 });
  await p.settle(50);
  assert.deepEqual(p.replies()[1], { req: 10, result: { allow: false } });
  p.close();
});
