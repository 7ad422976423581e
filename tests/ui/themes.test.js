// Themes in the page: keys resolved through the table's own entries, the window and each pane
// painted (own themes, the override, the swatch), the person's themes merged from the core and
// followed on every reload, a slow first list, and theme names kept as text.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, XTERM_FILES } = require('./page');

// The table as the core serves it on this system.
const TABLE = require('./page').servedTable();

const userTheme = (id, name, base = 'kelp') => {
  const w = {};
  new Function('window', fs.readFileSync(path.join(__dirname, '..', '..', 'ui', 'themes.js'), 'utf8'))(w);
  const t = w.OT_THEMES[base];
  return { id, name, group: 'Your themes', dark: t.dark, css: t.css, term: t.term, swatch: t.swatch, folder: name, base, font: null };
};

async function page({ stored = {}, saved = null, list = { dir: '/t', themes: [], problems: [] }, handlers = {}, files = [] } = {}) {
  const saves = [];
  const p = loadPage({
    files: [...XTERM_FILES, 'themes.js', 'commands.js', 'user-themes.js', 'prompts.js', 'app.js', ...files],
    handlers: {
      options_get: () => ({}),
      keys_get: () => ({ table: TABLE, overrides: { bindings: {}, global: {} }, path: '', error: null, accels: {}, globalStatus: {}, globalsEnabled: false }),
      pty_spawn: (() => { let n = 0; return () => ++n; })(),
      pty_write: () => null, pty_resize: () => null, pty_kill: () => null,
      pty_info: () => ({ process: null, cwd: null }), pty_busy: () => [],
      audit_label: () => null, cmdlog_label: () => null,
      session_restore: () => saved,
      session_save: (args) => { saves.push(args); return null; },
      contents_load: () => null, contents_save: () => true, contents_delete: () => null, contents_flushed: () => null,
      history_list: () => [],
      user_themes_list: () => list,
      ...handlers,
    },
    before(window) {
      window.__OT_HOME__ = '/home/u';
      window.OTTerms = { gate: () => Promise.resolve() };
      for (const [k, v] of Object.entries(stored)) window.localStorage.setItem(k, v);
      Object.defineProperty(window.document, 'fonts', { value: { load: () => Promise.resolve([]), check: () => true, addEventListener() {} } });
    },
  });
  p.saves = saves;
  p.root = p.document.documentElement;
  p.run = async (id) => { p.window.OTCommands.run(id); await p.clock.tick(200); };
  p.panes = () => [...p.document.querySelectorAll('#workspace .pane')];
  await p.clock.tick(300);
  await p.clock.tick(300);
  return p;
}

const pane = (cid, extra = {}) => ({ cwd: null, name: null, cid, ...extra });
const snapshot = (...themes) => ({
  v: 1, active: 0,
  tabs: [{ uid: 'u-1', name: null, sandbox: null, focus: 0, zoomed: -1,
    tree: themes.length === 1 ? pane('cid-aaaaaaaa', { theme: themes[0] })
      : { dir: 'row', ratio: 0.5, a: pane('cid-aaaaaaaa', { theme: themes[0] }), b: pane('cid-bbbbbbbb', { theme: themes[1] }) } }],
});

test('stored keys go through the table: old keys resolve, inherited names never do', async (t) => {
  for (const [stored, shows, name] of [['palenight', 'violet-hour', 'Violet Hour'], ['constructor', 'keld', 'KELD'],
    ['__proto__', 'keld', 'KELD'], ['Violet-Hour', 'keld', 'KELD'], [null, 'keld', 'KELD']]) {
    const p = await page({ stored: stored ? { 'ot.theme': stored } : {} });
    t.after(() => p.close());
    assert.equal(p.root.getAttribute('data-theme'), shows, String(stored));
    assert.equal(p.document.getElementById('theme-name').textContent, name);
    assert.equal(p.window.localStorage.getItem('ot.theme'), stored, 'a preview never stores');
    assert.equal(p.root.style.getPropertyValue('--bg-1'), p.window.OT_THEMES[shows].css['--bg-1']);
  }
  const p = await page({ stored: { 'ot.theme': 'paper' } });
  t.after(() => p.close());
  assert.ok(p.root.classList.contains('light'));
  assert.equal(p.root.style.colorScheme, 'light');
});

test('panes show their own themes, the override shows the window theme everywhere', async (t) => {
  const p = await page({ saved: snapshot('palenight', 'constructor') });
  t.after(() => p.close());
  const [own, plain] = p.panes();
  const violet = p.window.OT_THEMES['violet-hour'];
  assert.ok(own.classList.contains('own-theme'));
  assert.equal(own.style.getPropertyValue('--bg-1'), violet.css['--bg-1']);
  assert.ok(!plain.classList.contains('own-theme'));
  assert.equal(plain.style.getPropertyValue('--bg-1'), '');
  const swatch = own.querySelector('.pane-swatch');
  assert.equal(swatch.hidden, false);
  assert.equal(swatch.querySelectorAll('.swatch-dot').length, 5);
  assert.equal(swatch.title, "This terminal's theme: Violet Hour. Click to choose a theme for this terminal.");
  assert.equal(plain.querySelector('.pane-swatch').getAttribute('aria-label'), 'Theme: KELD, same as the window. Choose a theme for this terminal');

  await p.run('themeOverride');
  assert.equal(p.document.getElementById('toast').textContent, 'Every terminal shows the window’s theme now.');
  assert.equal(p.window.localStorage.getItem('ot.themeOverride'), '1');
  assert.ok(!own.classList.contains('own-theme'));
  assert.equal(own.style.getPropertyValue('--bg-1'), '');
  assert.equal(swatch.title, "This terminal's theme: Violet Hour (overridden: showing KELD everywhere). Click to choose a theme for this terminal.");
  await p.run('themeOverride');
  assert.equal(p.document.getElementById('toast').textContent, 'Terminals show their own themes again.');
  assert.ok(own.classList.contains('own-theme'));
});

test('cycling stores the next theme in table order and wraps', async (t) => {
  const p = await page({ stored: { 'ot.theme': 'grape-soda' } });
  t.after(() => p.close());
  await p.run('cycleTheme');
  assert.equal(p.window.localStorage.getItem('ot.theme'), 'keld');
  await p.run('cycleTheme');
  assert.equal(p.window.localStorage.getItem('ot.theme'), 'kelp');
  assert.equal(p.root.getAttribute('data-theme'), 'kelp');
});

test('own themes merge as user keys, follow reloads, and their names stay text', async (t) => {
  const list = { dir: '/t', themes: [userTheme('user:mine', '<b>Mine</b>'), userTheme('bad key', 'X'), userTheme('user:x', 'Y')], problems: [] };
  delete list.themes[2].css;
  const p = await page({ stored: { 'ot.theme': 'user:mine' }, list });
  t.after(() => p.close());
  const themes = p.window.OT_THEMES;
  assert.equal(themes['user:mine'].group, 'Your themes');
  assert.equal(themes['user:mine'].user, true);
  assert.ok(!('bad key' in themes) && !('user:x' in themes));
  assert.equal(p.root.getAttribute('data-theme'), 'user:mine');
  const label = p.document.getElementById('theme-name');
  assert.equal(label.textContent, '<b>Mine</b>');
  assert.equal(label.querySelector('b'), null);
  assert.equal(p.window.OTUserThemes.isUserKey('user:mine'), true);
  assert.equal(p.window.OTUserThemes.isUserKey('user:Mine'), false);

  let seen = 0;
  const off = p.window.OTUserThemes.onChange(() => { seen++; });
  // The theme goes away: the window shows keld while ot.theme keeps the choice, then it's back.
  await p.emit('user-themes', { dir: '/t', themes: [], problems: [] });
  assert.ok(!('user:mine' in themes));
  assert.ok('keld' in themes && 'kelp' in themes);
  assert.equal(p.root.getAttribute('data-theme'), 'keld');
  assert.equal(p.window.localStorage.getItem('ot.theme'), 'user:mine');
  await p.emit('user-themes', list);
  assert.equal(p.root.getAttribute('data-theme'), 'user:mine');
  assert.equal(seen, 2);
  off();
  await p.emit('user-themes', { themes: 'not a list' });
  assert.equal(seen, 2);
  assert.equal(p.window.OTUserThemes.state().themes.length, 3);
});

test('a slow first list does not hold the window; it repaints when it comes', async (t) => {
  let answer;
  const slow = new Promise((resolve) => { answer = resolve; });
  const p = await page({ stored: { 'ot.theme': 'user:late' }, handlers: { user_themes_list: () => slow } });
  t.after(() => p.close());
  await p.clock.tick(1600);
  assert.ok(p.invoked('session_restore').length > 0, 'boot went on');
  assert.equal(p.root.getAttribute('data-theme'), 'keld');
  answer({ dir: '/t', themes: [userTheme('user:late', 'Late')], problems: [] });
  await p.clock.tick(50);
  assert.equal(p.root.getAttribute('data-theme'), 'user:late');
});

test('saved pane themes: known and absent user keys kept, anything else dropped', async (t) => {
  const p = await page({ saved: snapshot('user:gone', 'toString') });
  t.after(() => p.close());
  p.window.OTCommands.run('newTerminal');
  await p.clock.tick(2000);
  const last = p.saves[p.saves.length - 1];
  assert.ok(last, 'a snapshot was sent');
  const text = JSON.stringify(last);
  assert.ok(text.includes('"theme":"user:gone"'));
  assert.ok(!text.includes('toString'));
});

test('the shared cases: keys resolve as the core resolves them, folder ids are user keys', async (t) => {
  const cases = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'themes', 'theme_cases.json'), 'utf8'));
  const p = await page({ list: { dir: '/t', themes: [userTheme('user:mine', 'Mine')], problems: [] } });
  t.after(() => p.close());
  for (const c of cases.resolve) {
    p.window.localStorage.setItem('ot.theme', c.key);
    p.window.OTThemesChanged();
    assert.equal(p.root.getAttribute('data-theme'), c.page === null ? 'keld' : c.page, JSON.stringify(c.key));
  }
  for (const c of cases.folders) {
    if (c.id !== null) assert.ok(p.window.OTUserThemes.isUserKey(c.id), c.id);
  }
});

const picker = (p) => p.document.getElementById('theme-picker');
const rowNames = (p) => [...picker(p).querySelectorAll('.tp-row .tp-name')].map((e) => e.textContent);
const searchFor = async (p, text) => {
  const s = picker(p).querySelector('.tp-search');
  s.value = text;
  s.dispatchEvent(new p.window.Event('input', { bubbles: true }));
  await p.clock.tick(10);
};

test('the global picker: groups, search, preview on the arrow keys, Escape restores, Enter keeps', async (t) => {
  const list = { dir: '/t', themes: [userTheme('user:a', 'Alpha <i>x</i>', 'paper')], problems: [] };
  const p = await page({ stored: { 'ot.theme': 'kelp' }, list });
  t.after(() => p.close());
  await p.run('themePicker');
  const el = picker(p);
  assert.equal(el.hidden, false);
  assert.equal(el.querySelector('.tp-title').textContent, 'Theme for all terminals');
  assert.equal(el.getAttribute('aria-label'), 'Choose the global theme');
  assert.equal(el.querySelector('.tp-search').placeholder, 'Search 34 themes…');
  assert.deepEqual([...el.querySelectorAll('.tp-group')].map((g) => g.textContent), ['Ombrel', 'Flavors', 'Your themes']);
  assert.equal(rowNames(p).length, 34);
  assert.equal(rowNames(p)[3], 'Paper  ☀︎');
  assert.equal(rowNames(p)[33], 'Alpha <i>x</i>  ☀︎');
  assert.equal(el.querySelector('.tp-row i'), null);
  const chosen = el.querySelector('.tp-row[aria-selected="true"] .tp-name');
  assert.equal(chosen.textContent, 'Kelp');
  assert.equal(p.root.getAttribute('data-theme'), 'kelp', 'no preview without a query');

  const search = el.querySelector('.tp-search');
  p.key(search, 'ArrowDown');
  p.key(search, 'ArrowDown');
  assert.equal(p.root.getAttribute('data-theme'), 'paper');
  assert.equal(p.window.localStorage.getItem('ot.theme'), 'kelp');
  p.key(search, 'Escape');
  assert.equal(el.hidden, true);
  assert.equal(p.root.getAttribute('data-theme'), 'kelp');
  assert.equal(p.root.style.getPropertyValue('--bg-1'), p.window.OT_THEMES.kelp.css['--bg-1']);

  await p.run('themePicker');
  await searchFor(p, 'light');
  assert.ok(rowNames(p).every((n) => n.endsWith('☀︎')));
  assert.equal(p.root.getAttribute('data-theme'), 'paper', 'a query previews its first row');
  await searchFor(p, 'dark');
  assert.ok(rowNames(p).every((n) => !n.endsWith('☀︎')));
  await searchFor(p, 'nothing like it');
  assert.equal(el.querySelector('.tp-list').textContent, 'No theme matches.');
  await searchFor(p, 'neon');
  p.key(el.querySelector('.tp-search'), 'Enter');
  assert.equal(p.window.localStorage.getItem('ot.theme'), 'neon-arcade');
  assert.equal(p.document.getElementById('theme-name').textContent, 'Neon Arcade');
});

test('the pane picker: window-theme row, keeping a pane theme, Escape restores the pane', async (t) => {
  const p = await page({ saved: snapshot('moss') });
  t.after(() => p.close());
  const [el] = p.panes();
  await p.run('terminalTheme');
  const pk = picker(p);
  assert.equal(pk.hidden, false);
  assert.match(pk.querySelector('.tp-title').textContent, /^Theme for /);
  assert.equal(rowNames(p)[0], 'Window theme (KELD)');
  assert.equal(pk.querySelector('.tp-row[aria-selected="true"] .tp-name').textContent, 'Moss');
  const search = pk.querySelector('.tp-search');
  p.key(search, 'ArrowUp');
  p.key(search, 'ArrowUp');
  assert.ok(el.classList.contains('own-theme'));
  p.key(search, 'Escape');
  assert.equal(el.style.getPropertyValue('--bg-1'), p.window.OT_THEMES.moss.css['--bg-1']);

  // The window-theme row clears the pane's own theme; the choice reaches the snapshot.
  await p.run('terminalTheme');
  await searchFor(p, 'window');
  assert.equal(rowNames(p)[0], 'Window theme (KELD)');
  p.key(pk.querySelector('.tp-search'), 'Enter');
  assert.ok(!el.classList.contains('own-theme'));
  await p.clock.tick(2000);
  assert.ok(!JSON.stringify(p.saves[p.saves.length - 1]).includes('"theme"'));

  // Clicking a row keeps it; the override note shows only for a pane while the override is on.
  await p.run('themeOverride');
  await p.run('terminalTheme');
  assert.equal(pk.querySelector('.tp-note').hidden, false);
  const rows = [...pk.querySelectorAll('.tp-row')];
  rows[2].dispatchEvent(new p.window.MouseEvent('mouseenter'));
  rows[2].dispatchEvent(new p.window.MouseEvent('click', { bubbles: true }));
  assert.equal(pk.hidden, true);
  await p.clock.tick(2000);
  assert.ok(JSON.stringify(p.saves[p.saves.length - 1]).includes('"theme":"kelp"'));
  assert.ok(!el.classList.contains('own-theme'), 'the override still shows the window theme');
});

test('Options › Appearance lists the folder, loaded themes and problems as text, and follows reloads', async (t) => {
  const problems = [
    { folder: 'bad', message: "palette.red isn't a colour", error: true, text: "theme ‘bad’: palette.red isn't a colour" },
    { folder: 'n', message: 'unknown key ‘x’ ignored', error: false, text: 'theme ‘n’: unknown key ‘x’ ignored <b>' },
  ];
  const list = { dir: '/home/u/.ombrel/themes', themes: [userTheme('user:a', 'A <b>b</b>')], problems };
  const p = await page({ list, files: ['options.js'], handlers: { user_themes_open: () => { throw new Error('no handler'); } } });
  t.after(() => p.close());
  p.window.OTOptions.open('appearance');
  await p.clock.tick(100);
  const section = () => p.document.getElementById('opt-appearance');
  assert.ok(section(), 'the section is there');
  const text = section().textContent;
  assert.ok(text.includes('Your own themes: one folder each in the themes folder. Copy “example” to start.'));
  assert.ok(text.includes('/home/u/.ombrel/themes'));
  assert.ok(text.includes('Loaded (1): A <b>b</b>'));
  assert.equal(section().querySelector('b'), null);
  assert.ok(text.includes('One theme problem, so that theme was skipped:'));
  assert.ok(text.includes("theme ‘bad’: palette.red isn't a colour"));
  assert.ok(text.includes('Ignored:'));

  section().querySelector('.user-themes-open').click();
  await p.clock.tick(100);
  assert.equal(p.invoked('user_themes_open').length, 1);
  assert.match(p.document.body.textContent, /Couldn't open the themes folder: /);

  await p.emit('user-themes', { dir: '/t', themes: [], problems: [] });
  await p.clock.tick(100);
  assert.ok(section().textContent.includes('No themes of your own loaded yet.'));
  assert.ok(!section().textContent.includes('Ignored:'));
});
