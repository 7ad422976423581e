// Terminal fonts in the page: the rules against the case file the core runs too, the ligature
// joiner, the font a terminal draws with (setting, a theme's own font, zoom and its clamp), the
// picker (listing, search, keys, preview, keeping and cancelling, "this theme only") and
// Options › Terminals › Font.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { loadPage, XTERM_FILES } = require('./page');

const ROOT = path.join(__dirname, '..', '..');
const CASES = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'fonts', 'font_cases.json'), 'utf8'));
// The table as the core serves it on this system.
const TABLE = require('./page').servedTable();
const rules = () => import(pathToFileURL(path.join(ROOT, 'ui', 'src', 'fonts', 'rules.js')).href);

test('the rules decide the shared cases as the core does', async () => {
  const r = await rules();
  for (const [name, rule] of [['family', r.validFamily], ['size', r.validSize], ['line', r.validLine], ['bold', r.validBold]]) {
    assert.ok(CASES[name].length > 0);
    for (const c of CASES[name]) assert.equal(rule(c.value), c.ok, `${name} ${JSON.stringify(c.value)}`);
  }
  for (const c of CASES.theme) assert.deepEqual(r.themeFont(c.font), c.page, JSON.stringify(c.font));
  assert.equal(r.css('Fira Code'), '"Fira Code", "JetBrains Mono", Menlo, monospace');
  for (const bad of ['Me"nlo', 'JetBrains Mono', '', 12]) assert.equal(r.css(bad), '"JetBrains Mono", Menlo, monospace');
});

test('ligature ranges take the longest sequence at each place, left to right', async () => {
  const { ligatureRanges } = await rules();
  const cases = [
    ['a <!-- b', [[2, 6]]],
    ['x => y', [[2, 4]]],
    ['===>', [[0, 3]]],
    ['<==>', [[0, 4]]],
    ['a...b..c', [[1, 4], [5, 7]]],
    ['-->->', [[0, 3], [3, 5]]],
    ['plain text', []],
    ['', []],
  ];
  for (const [text, ranges] of cases) assert.deepEqual(ligatureRanges(text), ranges, text);
});

function kelp(id, name, font) {
  const w = {};
  new Function('window', fs.readFileSync(path.join(ROOT, 'ui', 'themes.js'), 'utf8'))(w);
  const t = w.OT_THEMES.kelp;
  return { id, name, group: 'Your themes', dark: t.dark, css: t.css, term: t.term, swatch: t.swatch, folder: name, base: 'kelp', font };
}

async function page({ options = {}, storage = {}, themes = [], installed = ['Fira Code', 'DejaVu Sans Mono'], handlers = {} } = {}) {
  const stored = { ...options };
  const p = loadPage({
    files: [...XTERM_FILES, (w) => {
      const Base = w.Terminal;
      w.terms = [];
      w.Terminal = class extends Base { constructor(o) { super(o); w.terms.push(this); } };
    }, 'themes.js', 'commands.js', 'fonts.js', 'user-themes.js', 'prompts.js', 'app.js', 'options.js'],
    storage,
    handlers: {
      options_get: () => ({ ...stored }),
      options_set: ({ key, value }) => {
        if (handlers.refuse && handlers.refuse(key, value)) throw 'invalid option ' + key;
        stored[key] = value;
        return { ...stored };
      },
      keys_get: () => ({ table: TABLE, overrides: { bindings: {}, global: {} }, path: '', error: null, accels: {}, globalStatus: {}, globalsEnabled: false }),
      pty_spawn: (() => { let n = 0; return () => ++n; })(),
      pty_write: () => null, pty_resize: () => null, pty_kill: () => null,
      pty_info: () => ({ process: null, cwd: null }), pty_busy: () => [],
      audit_label: () => null, cmdlog_label: () => null,
      session_restore: () => null, session_save: () => null,
      contents_load: () => null, contents_save: () => true, contents_delete: () => null, contents_flushed: () => null,
      history_list: () => [],
      user_themes_list: () => ({ dir: '/t', themes, problems: [] }),
      fonts_list: () => ({ bundled: 'JetBrains Mono', installed }),
      user_theme_font: ({ id, font }) => {
        const t = themes.find((x) => x.id === id);
        if (t) t.font = font;
        return { dir: '/t', themes, problems: [] };
      },
      ...handlers,
    },
    before(window) {
      window.__OT_HOME__ = '/home/u';
      window.OTTerms = { gate: () => Promise.resolve() };
      window.announced = [];
      Object.defineProperty(window.document, 'fonts', { value: { load: () => Promise.resolve([]), check: () => true, addEventListener() {} } });
    },
  });
  // Spoken texts, whatever the frame does with them.
  const frameAnnounce = p.window.OTAnnounce;
  p.window.OTAnnounce = (text, assertive) => { p.window.announced.push([text, !!assertive]); if (frameAnnounce) frameAnnounce(text, assertive); };
  p.stored = stored;
  p.term = () => p.window.terms[p.window.terms.length - 1];
  p.run = async (id) => { p.window.OTCommands.run(id); await p.clock.tick(100); };
  p.$ = (sel) => p.document.querySelector(sel);
  await p.clock.tick(300);
  await p.clock.tick(300);
  return p;
}

// The font's own contextual alternates are on unless turned off: a new pane must have them off
// while the setting is, or JetBrains Mono joins => and != all the same.
test('a new pane draws without ligatures while the setting is off, with them once it is on', async () => {
  const off = (el) => el.style.fontVariantLigatures === 'none' && el.style.fontFeatureSettings === '"calt" 0, "liga" 0';
  const p = await page();
  // The pane's host, which the widget's rows inherit from once it opens.
  const rows = () => [...p.document.querySelectorAll('.pane-term')].pop();
  assert.ok(off(rows()), 'the first pane, setting off by default');
  await p.run('split:row');
  assert.ok(off(rows()), 'a split, setting off');
  p.emit('options-changed', { key: 'font_ligatures', value: true });
  await p.clock.tick(100);
  await p.run('newTerminal');
  assert.equal(rows().style.fontVariantLigatures, 'normal', 'a new pane with the setting on');
  p.close();
});

test('zoom adds to every terminal within 8-32 and never changes the setting', async () => {
  const p = await page({ options: { font_size: 30 }, storage: { 'ot.fontZoom': '5' } });
  assert.equal(p.term().options.fontSize, 32);
  await p.run('font:-1');
  assert.equal(p.window.localStorage.getItem('ot.fontZoom'), '2');
  assert.equal(p.term().options.fontSize, 32);
  await p.run('font:-1');
  assert.equal(p.term().options.fontSize, 31);
  await p.run('font:0');
  assert.equal(p.term().options.fontSize, 30);
  assert.equal(p.window.localStorage.getItem('ot.fontZoom'), '0');
  assert.equal(p.invoked('options_set').length, 0);
  p.close();

  const wild = await page({ storage: { 'ot.fontZoom': '99.6' } });
  assert.equal(wild.term().options.fontSize, 32);  // 13 + 24
  wild.close();
});

test('a theme of your own with only a size keeps the setting’s family; the setting follows options', async () => {
  const mine = kelp('user:mine', 'Mine', { size: 20 });
  const p = await page({ options: { font_family: 'Fira Code' }, storage: { 'ot.theme': 'user:mine' }, themes: [mine] });
  assert.equal(p.term().options.fontSize, 20);
  assert.equal(p.term().options.fontFamily, '"Fira Code", "JetBrains Mono", Menlo, monospace');
  await p.emit('options-changed', { key: 'line_height', value: 1.5 });
  assert.equal(p.term().options.lineHeight, 1.5);
  await p.emit('options-changed', { key: 'line_height', value: 1.555 });
  assert.equal(p.term().options.lineHeight, 1.5);
  p.close();
});

test('the picker lists, searches, previews on the terminals and cancels', async () => {
  const p = await page();
  await p.run('fontPicker');
  const dialog = p.$('.font-picker');
  assert.ok(dialog && !p.$('.font-picker-overlay').hidden);
  assert.equal(dialog.getAttribute('aria-modal'), 'true');
  const names = () => [...p.document.querySelectorAll('.font-row:not([hidden]) .font-name')].map((n) => n.textContent);
  assert.deepEqual(names(), ['JetBrains Mono', 'Fira Code', 'DejaVu Sans Mono']);
  assert.equal(p.$('.font-row').getAttribute('aria-label'), 'JetBrains Mono, bundled, in use');
  const search = p.$('.font-picker-search');
  assert.equal(p.document.activeElement, search);
  assert.equal(search.placeholder, 'Search 3 fonts…');
  assert.ok(p.window.announced.some(([t]) => t.startsWith('Terminal font picker. 3 fonts.')));

  p.key(search, 'ArrowDown');
  assert.equal(p.term().options.fontFamily, '"Fira Code", "JetBrains Mono", Menlo, monospace');
  assert.equal(search.getAttribute('aria-activedescendant'), 'font-row-1');
  assert.ok(p.$('.font-picker-preview').textContent.startsWith('Fira Code · 13 pt'));

  search.value = 'deja';
  search.dispatchEvent(new p.window.Event('input'));
  assert.deepEqual(names(), ['DejaVu Sans Mono']);
  assert.equal(p.$('.font-picker-status').textContent, '1 font');
  assert.equal(p.term().options.fontFamily, '"DejaVu Sans Mono", "JetBrains Mono", Menlo, monospace');
  search.value = 'nothing like it';
  search.dispatchEvent(new p.window.Event('input'));
  assert.equal(p.$('.font-no-match').textContent, 'No font matches.');

  // Keys never reach the terminal; Escape cancels and takes the preview away.
  const event = p.key(search, 'Escape');
  assert.ok(event.defaultPrevented);
  await p.clock.tick(50);
  assert.ok(p.$('.font-picker-overlay').hidden);
  assert.equal(p.term().options.fontFamily, '"JetBrains Mono", Menlo, monospace');
  assert.ok(p.window.announced.some(([t]) => t === 'Font unchanged.'));
  assert.equal(p.invoked('options_set').length, 0);
  assert.equal(p.invoked('fonts_list').length, 2);  // at start, and on opening
  p.close();
});

test('the picker keeps a font for every theme, or for your own theme only', async () => {
  const mine = kelp('user:mine', 'Mine', null);
  const p = await page({ storage: { 'ot.theme': 'user:mine' }, themes: [mine] });
  await p.run('fontPicker');
  const search = p.$('.font-picker-search');
  const box = p.$('#font-picker-theme-only');
  assert.equal(box.disabled, false);
  assert.equal(box.checked, false);
  p.key(search, 'ArrowDown');
  p.$('#font-picker-size').value = '14.3';
  box.checked = true;
  box.dispatchEvent(new p.window.Event('change'));
  assert.equal(p.$('.font-picker-status').textContent, 'Only for the theme Mine');
  p.key(search, 'Enter');
  await p.clock.tick(100);
  assert.deepEqual(p.invoked('user_theme_font').map((c) => c.args), [{ id: 'user:mine', font: { family: 'Fira Code', size: 14.5 } }]);
  assert.deepEqual(p.invoked('options_set').map((c) => c.args.key), ['line_height', 'font_ligatures']);
  assert.equal(p.term().options.fontSize, 14.5);
  assert.ok(p.window.announced.some(([t]) => t === 'Terminal font: Fira Code, 14.5 points, for the theme Mine.'));

  // Kept for every theme: the theme's own font goes.
  await p.run('fontPicker');
  assert.equal(p.$('#font-picker-theme-only').checked, true);
  p.$('#font-picker-theme-only').checked = false;
  p.key(p.$('.font-picker-search'), 'Enter');
  await p.clock.tick(100);
  assert.deepEqual(p.invoked('user_theme_font').at(-1).args, { id: 'user:mine', font: null });
  assert.equal(p.stored.font_family, 'Fira Code');
  assert.equal(p.stored.font_size, 14.5);
  p.close();
});

test('on a built-in theme the box is off; a refused save is spoken and the old font comes back', async () => {
  const p = await page({ handlers: { refuse: (key) => key === 'font_size' } });
  await p.run('fontPicker');
  assert.equal(p.$('#font-picker-theme-only').disabled, true);
  assert.match(p.$('.font-picker-hint').textContent, /is built in; only your own themes can keep a font$/);
  p.$('#font-picker-size').value = '20';
  p.key(p.$('#font-picker-size'), 'Enter');
  await p.clock.tick(100);
  assert.ok(p.window.announced.some(([t, a]) => t === "Couldn't save the font: invalid option font_size" && a));
  assert.equal(p.term().options.fontSize, 13);
  p.close();
});

test('Options › Terminals › Font saves checked values and follows changes', async () => {
  const mine = kelp('user:mine', 'Mine', { family: 'Fira Code' });
  const p = await page({ storage: { 'ot.theme': 'user:mine', 'ot.fontZoom': '2' }, themes: [mine] });
  await p.window.OTOptions.open('font');
  await p.clock.tick(50);
  assert.equal(p.$('#opt-font-family').textContent, 'JetBrains Mono');
  assert.equal(p.$('.font-opt-zoom').textContent, 'zoomed +2 (Ctrl+0)');
  assert.equal(p.$('.font-opt-theme-note').textContent, 'The theme Mine uses its own font (Fira Code, 13 pt); your other themes use this one.');
  const size = p.$('#opt-font-size');
  size.value = '40';
  size.dispatchEvent(new p.window.Event('change'));
  assert.equal(p.$('.font-opt-status').textContent, 'The size is 8 to 32 points.');
  size.value = '16.3';
  size.dispatchEvent(new p.window.Event('change'));
  await p.clock.tick(50);
  assert.equal(p.stored.font_size, 16.5);
  const bold = p.$('#opt-font-bold');
  assert.deepEqual([...bold.options].map((o) => o.textContent), ['Medium (500)', 'Semibold (600)', 'Bold (700)', 'Extra bold (800)']);
  await p.emit('options-changed', { key: 'font_bold_weight', value: 600 });
  assert.equal(bold.value, '600');
  p.close();
});
