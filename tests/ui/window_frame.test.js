// The window's frame on a Linux desktop, from the facts the shell gives the page: the title bar's
// buttons on the sides of the desktop's layout, named and switching with the window's state; the
// frame without a compositor; the menu bar's row; and the edges that resize the window.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { settle } = require('./page');
const { windowPage } = require('./window_page');

// A page whose shell tells it `facts`; p.tell(facts) tells it new ones, as the core does when
// something changes. Resize drags and menu rows asked for are kept in p.asked.
async function framed(facts) {
  const asked = [];
  let taker = null;
  const p = windowPage({
    desktop: {
      onWindowFacts: (cb) => { taker = cb; cb(Object.freeze({ ...facts })); return () => { taker = null; }; },
    },
    init(window) {
      const current = window.otShell.window.getCurrentWindow();
      current.startResizeDragging = (direction) => { asked.push(['resize', direction]); return Promise.resolve(null); };
      current.setMenuRow = (row) => { asked.push(['menuRow', row]); return Promise.resolve(null); };
    },
  });
  await p.clock.tick(300);
  p.asked = asked;
  p.tell = async (next) => { taker(Object.freeze({ ...next })); await settle(); };
  return p;
}

const side = (p, name) => p.$$(`.titlebar .wm-buttons.${name} > button`).filter((b) => !b.hidden)
  .map((b) => [b.id, b.getAttribute('aria-label')]);
const MIN = ['btn-min', 'Minimize window'];
const MAX = ['btn-zoom', 'Maximize window'];
const CLOSE = ['btn-close', 'Close window'];

test('the buttons stand where the desktop\'s layout puts them, in its order, with their names', async () => {
  const layouts = [
    ['menu:minimize,maximize,close', [], [MIN, MAX, CLOSE]],
    ['close,minimize,maximize:', [CLOSE, MIN, MAX], []],
    [':close', [], [CLOSE]],
    ['', [], []],
    // Names drawn nowhere here, and a name twice, leave no button and no gap.
    ['icon,appmenu:spacer,close,maximize,close', [], [CLOSE, MAX]],
    ['close', [CLOSE], []],
  ];
  const p = await framed({ layout: layouts[0][0], composited: true, maximized: false, menuBar: false });
  for (const [layout, left, right] of layouts) {
    await p.tell({ layout, composited: true, maximized: false, menuBar: false });
    assert.deepEqual(side(p, 'left'), left, `left of "${layout}"`);
    assert.deepEqual(side(p, 'right'), right, `right of "${layout}"`);
    assert.equal(p.$('.titlebar .wm-buttons.left'), p.$('.titlebar').firstElementChild, 'the left side opens the title bar');
    assert.equal(p.$('.titlebar .wm-buttons.right'), p.$('.titlebar').lastElementChild, 'the right side ends it');
    // Drawn as the desktop draws them: flat buttons with an icon, never the Mac's lights.
    assert.equal(p.$('.titlebar .lights').hidden, true);
    for (const b of p.$$('.wm-button')) assert.ok(!b.classList.contains('light') && b.querySelector('svg path'), b.id);
  }
  p.close();
});

test('maximize turns into restore with the window\'s state, and each button does its part', async () => {
  const facts = { layout: 'menu:minimize,maximize,close', composited: true, maximized: false, menuBar: false };
  const p = await framed(facts);
  const zoom = p.$('#btn-zoom');
  await p.tell({ ...facts, maximized: true });
  assert.equal(zoom.getAttribute('aria-label'), 'Restore window');
  assert.ok(p.document.documentElement.classList.contains('maximized'));
  await p.tell(facts);
  assert.equal(zoom.getAttribute('aria-label'), 'Maximize window');
  zoom.click();
  p.$('#btn-min').click();
  await p.clock.tick(50);
  assert.deepEqual(p.windowOps.filter((op) => op === 'toggleMaximize' || op === 'minimize'), ['toggleMaximize', 'minimize']);
  p.close();
});

test('without a compositor the frame is solid; the menu bar gets its row below the title bar', async () => {
  const p = await framed({ layout: ':close', composited: false, maximized: false, menuBar: true });
  const root = p.document.documentElement;
  assert.ok(root.classList.contains('solid-frame'));
  const row = p.$('#menu-row');
  assert.equal(row.previousElementSibling, p.$('.titlebar'));
  assert.ok(row.hasAttribute('data-ot-drag-region'), 'its empty part moves the window');
  assert.ok(root.classList.contains('with-menu-row'), 'panels and hints start below the bar');
  const rows = () => p.asked.filter(([what]) => what === 'menuRow').map(([, row]) => row);
  assert.equal(rows()[0].height, 27);
  // The bar's words follow the theme's colours.
  root.style.setProperty('--text-dim', '#9cb6c6');
  root.style.setProperty('--accent', '#5fe3ff');
  await settle();
  assert.deepEqual([rows().at(-1).color, rows().at(-1).accent], ['#9cb6c6', '#5fe3ff']);
  await p.tell({ layout: ':close', composited: true, maximized: false, menuBar: false });
  assert.ok(!root.classList.contains('solid-frame'));
  assert.equal(p.$('#menu-row'), null, 'no bar, no row');
  assert.ok(!root.classList.contains('with-menu-row'));
  p.close();
});

test('every edge and corner starts the desktop\'s resize drag, with the left button only', async () => {
  const p = await framed({ layout: ':close', composited: true, maximized: false, menuBar: false });
  const edges = p.$$('#resize-edges .resize-edge');
  assert.deepEqual(edges.map((e) => e.dataset.direction).sort(),
    ['East', 'North', 'NorthEast', 'NorthWest', 'South', 'SouthEast', 'SouthWest', 'West']);
  for (const edge of edges) p.pointer(edge, 'mousedown', 0, 0);
  p.pointer(edges[0], 'mousedown', 0, 0, { button: 2 });
  await settle();
  assert.deepEqual(p.asked.filter(([what]) => what === 'resize').map(([, d]) => d), edges.map((e) => e.dataset.direction));
  p.close();
});

test('a page told no facts keeps the traffic lights', async () => {
  const p = windowPage();
  await p.clock.tick(300);
  assert.equal(p.$('.lights').hidden, false);
  assert.deepEqual(p.$$('.lights .light').map((b) => b.id), ['btn-close', 'btn-min', 'btn-zoom']);
  assert.equal(p.$('#resize-edges'), null);
  p.close();
});
