// Options › General › Ghostty and Options › Terminals › Shell: the lines for each kind of setup,
// imports and their status, names from files shown as text, and choosing a shell.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page');

function page(handlers = {}) {
  const stored = {};
  const p = loadPage({
    files: ['options.js', 'shells.js'],
    handlers: {
      options_get: () => ({ ...stored }),
      options_set: ({ key, value }) => { stored[key] = value; return { ...stored }; },
      ...handlers,
    },
    before(window) {
      window.announced = [];
      window.OTAnnounce = (text, assertive) => window.announced.push([text, !!assertive]);
    },
  });
  p.stored = stored;
  p.$ = (sel) => p.document.querySelector(sel);
  p.open = async (id) => { await p.window.OTOptions.open(id); await p.clock.tick(50); };
  return p;
}

const info = (extra) => ({ colours: false, config_files: [], font: null, theme: null, theme_dirs: [], themes: [], ...extra });

test('the Ghostty line says what the config holds', async () => {
  const cases = [
    [info(), 'No Ghostty config found. You can still import a Ghostty theme by name, if Ghostty is installed.'],
    [info({ config_files: ['/c'], theme: 'Dracula', font: 'Menlo' }), 'Your Ghostty config uses the theme “Dracula”, font Menlo.'],
    [info({ config_files: ['/c'], colours: true }), 'Your Ghostty config sets its own colours.'],
    [info({ config_files: ['/c'] }), 'Your Ghostty config sets no theme.'],
  ];
  for (const [answer, line] of cases) {
    const p = page({ ghostty_info: () => answer });
    await p.open('ghostty');
    assert.equal(p.$('.ghostty-line').textContent, line);
    assert.equal(!!p.$('.ghostty-import-mine'), answer.config_files.length > 0 && (answer.theme !== null || answer.colours));
    p.close();
  }
  const broken = page({ ghostty_info: () => { throw 'no'; } });
  await broken.open('ghostty');
  assert.equal(broken.$('.ghostty-line'), null);
  broken.close();
});

test('imports report names and notes; a theme name holding markup stays text', async () => {
  const evil = '<img src=x onerror="window.pwned=1">';
  let next = { imported: [{ name: 'Dracula' }, { name: evil }], warnings: ['palette 8 not set; used xterm\'s', 'w2'] };
  const p = page({
    ghostty_info: () => info({ config_files: ['/c'], theme: 'Nord', themes: ['Dracula', evil, 'Nord'] }),
    ghostty_import: () => { if (next instanceof Error) throw next.message; return next; },
  });
  await p.open('ghostty');
  const select = p.$('#opt-ghostty-theme');
  assert.deepEqual([...select.options].map((o) => o.textContent), ['Dracula', evil, 'Nord']);
  assert.equal(select.value, 'Nord');
  assert.equal(p.document.querySelectorAll('img').length, 0);
  select.value = evil;
  p.$('.ghostty-import').click();
  await p.clock.tick(10);
  assert.deepEqual(p.invoked('ghostty_import').at(-1).args, { what: evil });
  assert.equal(p.$('.ghostty-status').textContent, `Imported Dracula, ${evil} into your themes. Notes: palette 8 not set; used xterm's; w2`);
  assert.equal(p.document.querySelectorAll('img').length, 0);
  assert.equal(p.window.pwned, undefined);
  assert.deepEqual(p.window.announced.at(-1), [`Imported Dracula, ${evil}. It's under Your themes in the theme picker.`, false]);

  next = new Error('your Ghostty config sets no theme and no colours');
  p.$('.ghostty-import-mine').click();
  await p.clock.tick(10);
  assert.deepEqual(p.invoked('ghostty_import').at(-1).args, { what: null });
  assert.equal(p.$('.ghostty-status').textContent, "Couldn't import: your Ghostty config sets no theme and no colours");
  assert.deepEqual(p.window.announced.at(-1), ["Couldn't import: your Ghostty config sets no theme and no colours", true]);
  p.close();
});

test('the Shell section lists shells, notes the kind, warns and saves a choice', async () => {
  let answer = {
    login: '/bin/zsh', setting: '/opt/gone/nu', setting_ok: false, current: '/bin/zsh', kind: 'zsh', integrated: true,
    available: [{ path: '/bin/bash', kind: 'bash' }, { path: '/usr/bin/fish', kind: 'fish' }],
  };
  const p = page({ shell_info: () => answer });
  await p.open('shell');
  const select = p.$('#opt-shell-path');
  assert.deepEqual([...select.options].map((o) => [o.value, o.textContent]),
    [['', 'Login shell (zsh)'], ['/bin/bash', '/bin/bash'], ['/usr/bin/fish', '/usr/bin/fish'], ['/opt/gone/nu', '/opt/gone/nu']]);
  assert.equal(select.value, '/opt/gone/nu');
  assert.equal(p.$('.shell-note').textContent, 'New terminals start /bin/zsh. zsh: command log, run_command for agents, Claude Code tracking and prompt marks.');
  assert.equal(p.$('.shell-warning').textContent, "/opt/gone/nu can't be started, so new terminals use your login shell.");

  answer = { ...answer, setting: '/usr/bin/fish', setting_ok: true, current: '/usr/bin/fish', kind: 'fish' };
  select.value = '/usr/bin/fish';
  select.dispatchEvent(new p.window.Event('change'));
  await p.clock.tick(10);
  assert.equal(p.stored.shell, '/usr/bin/fish');
  assert.match(p.$('.shell-note').textContent, /^New terminals start \/usr\/bin\/fish\. fish \(3\.1 and later\)/);
  assert.equal(p.$('.shell-warning').hidden, true);
  assert.deepEqual(p.window.announced.at(-1), ['New terminals will start /usr/bin/fish. Open terminals keep theirs.', false]);

  answer = { ...answer, setting: '', current: '/bin/zsh', kind: 'other' };
  select.value = '';
  select.dispatchEvent(new p.window.Event('change'));
  await p.clock.tick(10);
  assert.deepEqual(p.window.announced.at(-1), ['New terminals will start your login shell, zsh. Open terminals keep theirs.', false]);
  assert.match(p.$('.shell-note').textContent, /This shell starts as it is/);
  p.close();

  const none = page({ shell_info: () => { throw 'no'; } });
  await none.open('shell');
  assert.match(none.$('#opt-panel-terminals, .opt-panel').textContent + none.document.body.textContent, /Shell settings are unavailable\./);
  none.close();
});
