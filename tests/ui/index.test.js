// index.html's contract with the other page files and the shell: load order, no inline script
// (the content security policy would block it), the places and names others look up, and drag
// regions only where a press should move the window.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { spawnSync } = require('child_process');
const path = require('path');
const { UI_DIR, PAGE_DIR } = require('./page');
const { JSDOM } = require(path.join(UI_DIR, 'node_modules', 'jsdom'));

const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
const { document } = new JSDOM(html).window;
const $ = (sel) => document.querySelector(sel);

test('style sheets, then plain scripts, then deferred scripts, in their order', () => {
  const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href'));
  assert.deepEqual(sheets, ['vendor/xterm/xterm.css', 'styles.css', 'audit.css', 'options.css', 'updates.css', 'terms.css', 'fonts.css']);
  const scripts = [...document.querySelectorAll('script')];
  const plain = scripts.filter((s) => !s.defer).map((s) => s.getAttribute('src'));
  const deferred = scripts.filter((s) => s.defer).map((s) => s.getAttribute('src'));
  assert.deepEqual(plain, ['xterm.js', 'addon-fit.js', 'addon-webgl.js', 'addon-web-links.js', 'addon-unicode11.js']
    .map((f) => 'vendor/xterm/' + f).concat('themes.js'));
  assert.deepEqual(deferred, ['terms.js', 'commands.js', 'fonts.js', 'user-themes.js', 'prompts.js', 'app.js',
    'options.js', 'permissions.js']);
  // Deferred scripts come after every plain one.
  assert.equal(scripts.findIndex((s) => s.defer), plain.length);
});

// The scripts loaded once the first prompt is drawn, in their order, none of them in index.html.
const lateScripts = async () => (await import(path.join(UI_DIR, 'src', 'app', 'late.js'))).LATE_SCRIPTS;

test('the scripts the first terminal does not need load after it, in their order', async () => {
  const late = await lateScripts();
  assert.deepEqual(late, ['vendor/xterm/addon-search.js', 'vendor/xterm/addon-serialize.js',
    'audit.js', 'updates.js', 'shells.js', 'keybindings.js']);
  const inPage = [...document.querySelectorAll('script')].map((s) => s.getAttribute('src'));
  for (const src of late) assert.ok(!inPage.includes(src), src);
});

test('each page script is served from one source: ui/ as it is, or its bundle of ui/src/', async () => {
  const manifest = process.env.OT_ASSET_MANIFEST || path.join(PAGE_DIR, '..', 'page_assets.manifest');
  const served = new Map(fs.readFileSync(manifest, 'utf8').split('\n').filter(Boolean).map((line) => line.split('\t')));
  const loaded = [...document.querySelectorAll('script')].map((s) => s.getAttribute('src')).concat(await lateScripts());
  const entries = fs.readdirSync(path.join(UI_DIR, 'src')).filter((f) => f.endsWith('.js'));
  // The bundles, in the order index.html loads them: every entry is loaded, once.
  const bundled = loaded.filter((src) => entries.includes(src));
  assert.deepEqual([...bundled].sort(), [...entries].sort());
  assert.deepEqual(bundled, ['commands.js', 'fonts.js', 'app.js', 'permissions.js', 'audit.js', 'updates.js', 'keybindings.js']);
  for (const src of loaded) {
    const from = served.get('/' + src);
    assert.ok(from, `${src} is served`);
    if (entries.includes(src)) {
      assert.equal(from, path.join(PAGE_DIR, src), src);
      assert.ok(!fs.existsSync(path.join(UI_DIR, src)), `${src} is both a page file and a bundle`);
    } else if (fs.existsSync(path.join(UI_DIR, src))) {
      assert.equal(from, path.join(UI_DIR, src), src);
    }
  }
  assert.ok(![...served.keys()].some((p) => p.startsWith('/src/')), 'module source is not served');
});

test('no inline script or inline handler anywhere', () => {
  for (const s of document.querySelectorAll('script')) assert.ok(s.hasAttribute('src') && s.textContent.trim() === '');
  for (const el of document.querySelectorAll('*')) {
    for (const attr of el.getAttributeNames()) assert.ok(!/^on/i.test(attr), `${el.tagName} ${attr}`);
  }
  assert.doesNotMatch(html, /javascript:/i);
});

test('the root starts on keld with the terms pending', () => {
  const root = document.documentElement;
  assert.equal(root.getAttribute('lang'), 'en');
  assert.equal(root.getAttribute('data-theme'), 'keld');
  assert.equal(root.className, 'terms-pending');
  assert.equal(document.title, 'Ombrel Terminal');
});

test('the frame\'s parts and names', () => {
  const frame = $('#frame.frame');
  assert.ok(frame);
  assert.equal(frame.firstElementChild.className, 'fx-grid');
  assert.equal(frame.firstElementChild.getAttribute('aria-hidden'), 'true');
  const named = { 'btn-close': 'Close window', 'btn-min': 'Minimize window', 'btn-zoom': 'Zoom window', 'btn-audit': 'Audit log' };
  for (const [id, name] of Object.entries(named)) assert.equal(document.getElementById(id).getAttribute('aria-label'), name, id);
  assert.equal($('#btn-audit').getAttribute('aria-expanded'), 'false');
  assert.equal($('#btn-audit').getAttribute('aria-haspopup'), 'dialog');
  assert.equal($('header.titlebar .brand .brand-mark').textContent, 'OMBREL');
  assert.equal($('.brand-sub').textContent, 'TERMINAL');
  assert.equal($('#theme-name').textContent, 'KELD');
  for (const sel of ['.chips #chip-shell #chip-shell-text', '.chips #btn-theme', '.chips #btn-help', '#title-center']) assert.ok($(sel), sel);

  const sidebar = $('.body > nav#sidebar');
  assert.equal(sidebar.getAttribute('aria-label'), 'Sessions');
  assert.equal($('#tablist').tagName, 'OL');
  assert.equal($('#btn-new-tab').textContent, 'New session');
  assert.equal($('#btn-new-sandbox').textContent, 'Sandbox');
  assert.ok($('#sidebar #recent'));
  assert.equal(sidebar.nextElementSibling, $('main#workspace'));

  const status = $('footer.statusbar');
  for (const id of ['status-agents', 'status-sandbox', 'status-update']) assert.equal(document.getElementById(id).hidden, true, id);
  assert.equal($('#status-update').className, 'status-item status-update');
  assert.equal($('#status-update').getAttribute('title'), 'A new version of Ombrel Terminal is ready (Options › Updates)');
  const hints = [...status.querySelectorAll('kbd[data-cmd-keys]')].map((k) => [k.dataset.cmdKeys, k.parentElement.textContent.trim()]);
  assert.deepEqual(hints, [['newTerminal', 'terminal'], ['split:row', 'split'], ['split:col', 'split down'],
    ['focusDir:right', 'move'], ['zoomPane', 'zoom'], ['help', 'all shortcuts']]);

  for (const id of ['theme-picker', 'sandbox-dialog', 'resume-dialog', 'choice', 'agents', 'confirm', 'help']) {
    const el = document.getElementById(id);
    assert.equal(el.parentElement, frame, id);
    assert.equal(el.hidden, true, id);
  }
});

test('drag regions: the title bar, the brand and the title only', () => {
  const regions = [...document.querySelectorAll('[data-ot-drag-region]')].map((el) => el.id || el.className);
  assert.deepEqual(regions, ['titlebar', 'brand', 'title-center']);
  for (const el of document.querySelectorAll('.titlebar button, .chips *')) assert.ok(!el.hasAttribute('data-ot-drag-region'));
});

test('two live regions after the frame', () => {
  const after = [];
  for (let el = $('#frame').nextElementSibling; el; el = el.nextElementSibling) after.push(el);
  assert.deepEqual(after.map((el) => [el.id, el.getAttribute('role'), el.getAttribute('aria-live'), el.className]),
    [['sr-polite', 'status', 'polite', 'sr-only'], ['sr-alert', 'alert', 'assertive', 'sr-only']]);
});

// A character no installed font has is drawn as an empty box. The page's own fonts cover Latin
// text; symbols beyond it fall back to the system's fonts, which on this platform are not the
// macOS ones the page's symbols were picked against.
test('every symbol the page shows has a font on this system', (t) => {
  const probe = spawnSync('fc-list', ['--version']);
  if (probe.error) {
    t.skip('fc-list is not installed');
    return;
  }
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (!['node_modules', 'vendor', 'selftest'].includes(e.name)) walk(p);
      } else if (/\.(css|js|html)$/.test(e.name)) {
        files.push(p);
      }
    }
  };
  walk(UI_DIR);
  const seen = new Map();
  for (const file of files) {
    for (const ch of fs.readFileSync(file, 'utf8')) {
      const cp = ch.codePointAt(0);
      // Beyond general punctuation; variation selectors and zero-width marks draw nothing.
      if (cp < 0x2070 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp === 0xfeff) continue;
      if (!seen.has(cp)) seen.set(cp, path.relative(UI_DIR, file));
    }
  }
  assert.ok(seen.size > 0, 'the page shows symbols (⌘ and the arrows at least)');
  const missing = [];
  for (const [cp, file] of seen) {
    const hex = cp.toString(16);
    const fonts = spawnSync('fc-list', [`:charset=${hex}`, 'family'], { encoding: 'utf8' });
    if (!fonts.stdout.trim()) missing.push(`U+${hex.toUpperCase()} ${String.fromCodePoint(cp)} in ${file}`);
  }
  assert.deepEqual(missing, []);
});
