// The window model and the names it gives, imported as the modules they are: split trees and
// their leaves, which session is shown after one leaves, and how folders and titles read. The
// page tests over real widgets cover the same model through the DOM.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { UI_DIR } = require('./page');

const load = (name) => import(pathToFileURL(path.join(UI_DIR, 'src', 'app', name)).href);

const pane = (id, extra = {}) => ({ id, dead: false, name: null, title: null, info: { process: null, cwd: null }, ...extra });

test('splitting and removing leaves keeps the tree and its reading order', async () => {
  const m = await load('model.js');
  const tab = m.makeTab('/work', null, null);
  const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((id) => pane(id));
  m.fillTab(tab, a);
  m.splitLeaf(tab, m.findLeaf(tab.root, a), 'row', b);
  m.splitLeaf(tab, m.findLeaf(tab.root, b), 'col', c);
  m.splitLeaf(tab, m.findLeaf(tab.root, a), 'col', d);
  assert.deepEqual(m.panesOf(tab).map((p) => p.id), ['a', 'd', 'b', 'c']);
  assert.equal(tab.root.dir, 'row');
  assert.equal(tab.focus, a);

  // A leaf deep in the tree: its sibling takes the place of their split, not of the root.
  const sibling = m.removeLeaf(tab, m.findLeaf(tab.root, c));
  assert.equal(sibling.pane, b);
  assert.equal(tab.root.b, sibling);
  assert.deepEqual(m.panesOf(tab).map((p) => p.id), ['a', 'd', 'b']);
  // At the root's split: the other side becomes the root.
  const rest = m.removeLeaf(tab, m.findLeaf(tab.root, b));
  assert.equal(tab.root, rest);
  assert.deepEqual(m.leaves(rest).map((p) => p.id), ['a', 'd']);
  assert.equal(m.findLeaf(tab.root, c), undefined);

  for (const [given, kept] of [[0.5, 0.5], [0.02, 0.1], [1.7, 0.9], [NaN, 0.9], [Infinity, 0.9]]) {
    m.setSplitRatio(rest, given);
    assert.equal(rest.ratio, kept, `ratio ${given}`);
  }
});

test('a session that leaves shows the one after it, else the last; Recent takes each once', async () => {
  const m = await load('model.js');
  const [one, two, three] = [1, 2, 3].map(() => m.makeTab(null, null, null));
  for (const tab of [one, two, three]) m.addTab(tab);
  assert.equal(m.activeTab(), three);
  assert.ok(one.id < two.id && two.id < three.id && one.uid !== two.uid);
  assert.match(one.uid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  m.setActive(two);
  assert.equal(m.dropTab(two), true);
  assert.equal(m.activeTab(), three);
  assert.equal(m.dropTab(three), true);
  assert.equal(m.activeTab(), one);
  assert.equal(m.dropTab(three), false);
  m.setActive(one);
  m.dropTab(one);
  assert.equal(m.activeTab(), null);
  assert.deepEqual(m.tabs(), []);

  assert.equal(m.firstRecord(one), false, 'an empty session is never recorded');
  m.fillTab(one, pane('p'));
  assert.deepEqual([m.firstRecord(one), m.firstRecord(one)], [true, false]);
});

test('folders read short under the home folder; titles and labels fall back in order', async () => {
  const n = await load('names.js');
  const m = await load('model.js');
  const cases = [
    // home, path, short, last folder
    ['/home/u', '/home/u', '~', '~'],
    ['/home/u/', '/home/u/', '~', '~'],
    ['/home/u', '/home/u/src/ot', '~/src/ot', 'ot'],
    ['/home/u', '/home/u2/src', '/home/u2/src', 'src'],
    ['/home/u', '/', '/', '/'],
    ['/', '/etc', '/etc', 'etc'],
    ['relative', '/home/u', '/home/u', 'u'],
    [undefined, '/tmp/x/', '/tmp/x/', 'x'],
    ['/home/u', '', '', ''],
    ['/home/u', 42, '', ''],
  ];
  for (const [home, given, short, last] of cases) {
    n.setHome(home);
    assert.equal(n.homeShort(given), short, `${home} ${given}`);
    assert.equal(n.lastFolder(given), last, `${home} ${given}`);
  }

  n.setHome('/home/u');
  const tab = m.makeTab(null, null, null);
  assert.equal(n.tabTitle(tab), 'empty');
  const p = pane('p', { tab, info: { process: 'vim', cwd: '/home/u/notes' } });
  m.fillTab(tab, p);
  assert.equal(n.tabTitle(tab), 'vim · notes');
  p.title = 'notes.md';
  assert.equal(n.label(p), 'notes.md');
  p.name = 'Editor';
  assert.equal(n.tabTitle(tab), 'Editor · notes');
  p.dead = true;
  assert.equal(n.tabTitle(tab), 'shell');
  tab.name = 'Writing';
  assert.equal(n.tabTitle(tab), 'Writing');

  const vm = m.makeTab(null, { kind: 'vm' }, null);
  for (const [process, shown] of [[null, 'Linux VM'], ['ssh', 'Linux VM'], ['ombrel-terminal', 'Linux VM'], ['top', 'top']]) {
    assert.equal(n.proc(pane('v', { tab: vm, info: { process, cwd: null } })), shown, String(process));
  }
  assert.equal(n.proc(pane('z', { tab, info: { process: null, cwd: null } })), 'zsh');
});
