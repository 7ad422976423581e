// The page's modules import one way: no file under ui/src reaches itself through its imports, and
// the window's core keeps its layers. The graph is esbuild's own reading of the modules (its
// metafile), so what the check sees is what the bundles are built from. A circle fails with the
// files that form it, in order.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { UI_DIR } = require('./page');

const SRC = path.join(UI_DIR, 'src');

function modulesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return modulesUnder(full);
    return e.name.endsWith('.js') ? [full] : [];
  });
}

// Every module is an entry, so one no bundle reaches yet is still read.
let graphRead = null;
function importGraph() {
  if (graphRead) return graphRead;
  const esbuild = require(path.join(UI_DIR, 'node_modules', 'esbuild'));
  const { metafile } = esbuild.buildSync({
    entryPoints: modulesUnder(SRC),
    bundle: true,
    write: false,
    metafile: true,
    format: 'esm',
    platform: 'browser',
    outdir: path.join(SRC, '.imports'),
    absWorkingDir: UI_DIR,
    logLevel: 'silent',
  });
  const graph = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    if (!file.startsWith('src/')) continue;
    const to = input.imports.filter((i) => !i.external && i.path.startsWith('src/')).map((i) => i.path);
    graph.set(file, [...new Set(to)].sort());
  }
  graphRead = graph;
  return graph;
}

// Strongly connected components (Tarjan); each with more than one file, or a file importing
// itself, is a circle.
function circles(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) || []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const part = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      part.push(w);
    } while (w !== v);
    if (part.length > 1 || (graph.get(v) || []).includes(v)) found.push(part.sort());
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return found;
}

// One concrete loop inside a component: the shortest way from its first file back to itself.
function loopIn(graph, part) {
  const inside = new Set(part);
  const start = part[0];
  const from = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of graph.get(v) || []) {
      if (!inside.has(w)) continue;
      if (w === start) {
        const loop = [v];
        for (let u = from.get(v); u !== null; u = from.get(u)) loop.unshift(u);
        return [...loop, start];
      }
      if (!from.has(w)) {
        from.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

test('the circle finder names a loop and leaves a one-way graph alone', () => {
  const g = new Map([
    ['a', ['b']], ['b', ['c']], ['c', ['a', 'd']], ['d', []],
    ['e', ['e']], ['f', ['d', 'g']], ['g', ['d']],
  ]);
  assert.deepEqual(circles(g), [['a', 'b', 'c'], ['e']]);
  assert.deepEqual(loopIn(g, ['a', 'b', 'c']), ['a', 'b', 'c', 'a']);
  assert.deepEqual(circles(new Map([['f', ['d', 'g']], ['g', ['d']], ['d', []]])), []);
});

test('no module under ui/src imports itself through others', () => {
  const graph = importGraph();
  // The graph is the real one: the entry's imports are read.
  assert.ok((graph.get('src/app.js') || []).includes('src/app/boot.js'), 'the imports are read');
  const found = circles(graph);
  const report = found.map((part) => {
    const name = (f) => f.replace(/^src\//, '');
    return `${part.length} files: ${loopIn(graph, part).map(name).join(' -> ')}\n` +
      `  all of them: ${part.map(name).join(', ')}`;
  });
  assert.equal(found.length, 0, `import circles under ui/src:\n${report.join('\n')}`);
});

// The window's core, bottom up: the state and what stands beside it, the views that render it,
// the actions that change it. A module imports only from its own layer or one below; the parts,
// features and boot above them are free to import any of these.
const LAYERS = [
  ['state', 'env registry key-data names model hooks terminal-options output sandbox-spec conversations'],
  ['views', 'keyboard frame sidebar meta clipboard pane-head pane layout'],
  ['actions', 'themes fonts options-follow sessions busy tiling focus rename reorder'],
];

test('the window\'s state, views and actions import only their own layer and those below', () => {
  const layerOf = new Map();
  LAYERS.forEach(([, names], i) => {
    for (const name of names.split(' ')) layerOf.set(`src/app/${name}.js`, i);
  });
  const graph = importGraph();
  for (const file of layerOf.keys()) assert.ok(graph.has(file), `${file} is gone: take it out of LAYERS`);
  const wrong = [];
  for (const [file, layer] of layerOf) {
    for (const to of graph.get(file)) {
      if (!to.startsWith('src/app/')) continue;
      if (!layerOf.has(to)) wrong.push(`${file} (${LAYERS[layer][0]}) imports ${to}, which is in no layer`);
      else if (layerOf.get(to) > layer) wrong.push(`${file} (${LAYERS[layer][0]}) imports ${to} (${LAYERS[layerOf.get(to)][0]})`);
    }
  }
  assert.deepEqual(wrong, []);
});
