// Nothing in the page's style sheets animates forever unless the compositor can move it alone:
// an endless animation of any other property (a shadow, a colour, a size) repaints the window
// every frame and keeps a core busy while the terminal sits idle.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { UI_DIR, PAGE_DIR } = require('./page');

const kCompositorOnly = new Set(['opacity', 'transform']);

// Blocks of a style sheet as { prelude, body }, nested blocks (media queries, keyframes) kept
// whole in the body.
function blocks(css) {
  const out = [];
  let depth = 0;
  let start = 0;
  let prelude = '';
  for (let i = 0; i < css.length; i++) {
    if (css[i] === '{') {
      if (depth === 0) { prelude = css.slice(start, i).trim(); start = i + 1; }
      depth++;
    } else if (css[i] === '}') {
      depth--;
      if (depth === 0) { out.push({ prelude, body: css.slice(start, i) }); start = i + 1; }
    } else if (css[i] === ';' && depth === 0) {
      start = i + 1;
    }
  }
  return out;
}

function declarations(body) {
  return body.split(';').map((d) => d.split(':')).filter((d) => d.length >= 2)
    .map(([name, ...value]) => [name.trim().toLowerCase(), value.join(':').trim()]);
}

// Every endless animation of the sheet whose keyframes change more than opacity and transform:
// a list of "<keyframes name>: <properties>" texts, empty when the sheet is fine.
function endlessRepaints(source) {
  const css = source.replace(/\/\*[\s\S]*?\*\//g, '');
  const keyframes = new Map();
  const rules = [];
  const walk = (text) => {
    for (const { prelude, body } of blocks(text)) {
      const frames = /^@(?:-webkit-)?keyframes\s+(\S+)/i.exec(prelude);
      if (frames) {
        const props = new Set();
        for (const step of blocks(body)) for (const [name] of declarations(step.body)) props.add(name);
        keyframes.set(frames[1], props);
      } else if (prelude.startsWith('@')) {
        walk(body);
      } else {
        rules.push(declarations(body));
      }
    }
  };
  walk(css);
  const found = [];
  for (const decls of rules) {
    const get = (name) => decls.filter(([n]) => n === name).map(([, v]) => v);
    const endless = get('animation-iteration-count').some((v) => /\binfinite\b/i.test(v));
    const names = get('animation-name').flatMap((v) => v.split(',').map((s) => s.trim()));
    for (const shorthand of get('animation')) {
      for (const one of shorthand.split(',')) {
        const words = one.trim().split(/\s+/);
        if (!endless && !words.some((w) => w.toLowerCase() === 'infinite')) continue;
        names.push(...words.filter((w) => keyframes.has(w)));
      }
    }
    if (!endless && !get('animation').some((v) => /\binfinite\b/i.test(v))) continue;
    for (const name of names) {
      const props = [...(keyframes.get(name) || [])];
      const repainting = props.filter((p) => !kCompositorOnly.has(p));
      if (repainting.length) found.push(`${name}: ${repainting.join(', ')}`);
    }
  }
  return found;
}

test('the rule tells an endless repaint from a composited one', () => {
  const frames = '@keyframes ring { from { box-shadow: 0 0 0 0 red; } to { box-shadow: 0 0 0 6px red; } }'
    + '@keyframes fade { 0% { opacity: 1; transform: scale(1); } 100% { opacity: 0; transform: scale(2); } }';
  const cases = [
    ['.a { animation: ring 2s ease-out infinite; }', ['ring: box-shadow']],
    ['.a { animation-name: ring; animation-iteration-count: infinite; }', ['ring: box-shadow']],
    ['@media (min-width: 1px) { .a { animation: 1s ring infinite; } }', ['ring: box-shadow']],
    ['.a { animation: fade 1s linear 0s 1, ring 2s infinite; }', ['ring: box-shadow']],
    ['.a { animation: fade 2.4s ease-out infinite; }', []],
    ['.a { animation: ring 2s ease-out 3; }', []],
    ['.a { animation: none; }', []],
  ];
  for (const [rule, expected] of cases) assert.deepEqual(endlessRepaints(frames + rule), expected, rule);
});

test('no served style sheet repaints endlessly', () => {
  const manifest = process.env.OT_ASSET_MANIFEST || path.join(PAGE_DIR, '..', 'page_assets.manifest');
  const sheets = fs.existsSync(manifest)
    ? fs.readFileSync(manifest, 'utf8').split('\n').filter(Boolean).map((line) => line.split('\t'))
      .filter(([served]) => served.endsWith('.css')).map(([, file]) => file)
    : fs.readdirSync(UI_DIR).filter((f) => f.endsWith('.css')).map((f) => path.join(UI_DIR, f));
  assert.ok(sheets.some((f) => f.endsWith('styles.css')), 'styles.css is among the sheets');
  for (const file of sheets) assert.deepEqual(endlessRepaints(fs.readFileSync(file, 'utf8')), [], file);
});

test('the shell chip pulses a few beats, and rests in a window in the background', () => {
  const css = fs.readFileSync(path.join(UI_DIR, 'styles.css'), 'utf8');
  assert.match(css, /\.chip-shell \.pulse\.beat::before \{ animation: ot-pulse 2\.4s ease-out 3; \}/);
  assert.match(css, /\.window-blurred \.chip-shell \.pulse\.beat::before \{ animation: none; \}/);
});
