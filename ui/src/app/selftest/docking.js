// Self-test of dragging in the real window: sessions reordered in the sidebar and terminals
// docked by their heads, both with synthetic pointer events, Esc in mid-drag, and the find bar
// over a real shell's output.

import { byId, sleep } from '../env.js';
import { setFocus } from '../focus.js';
import { render } from '../layout.js';
import { activeTab, panesOf, setSplitRatio, tabs } from '../model.js';
import { runCommand } from '../registry.js';
import { newTab } from '../sessions.js';
import { split } from '../tiling.js';
import { checklist, shellUp, shows, typeInto, waitFor } from './support.js';

const pointer = (target, type, x, y) => target.dispatchEvent(new PointerEvent(type, {
  bubbles: true, cancelable: true, composed: true, button: 0, buttons: type === 'pointerup' ? 0 : 1,
  pointerId: 7, pointerType: 'mouse', isPrimary: true, clientX: x, clientY: y,
}));

const centre = (el) => {
  const r = el.getBoundingClientRect();
  return [r.left + r.width / 2, r.top + r.height / 2];
};

// A drag from the element through the points; release false leaves it held.
async function drag(el, points, release = true) {
  const [x0, y0] = centre(el);
  pointer(el, 'pointerdown', x0, y0);
  for (const [x, y] of points) {
    pointer(document.body, 'pointermove', x, y);
    await sleep(30);
  }
  if (release) {
    const [x, y] = points[points.length - 1];
    pointer(document.body, 'pointerup', x, y);
    await sleep(150);
  }
}

const leavesOf = (node) => (node.type === 'pane' ? [node.pane] : [...leavesOf(node.a), ...leavesOf(node.b)]);

export async function smokeDocking(details) {
  const { expect, done } = checklist(details, 'dockFailed');

  // Sessions: the first of three dragged below the second's middle lands second.
  while (tabs().length < 3) newTab(null, null, null);
  await sleep(300);
  const order = tabs().slice(0, 3);
  const rows = () => [...byId('tablist').children];
  const r1 = rows()[1].getBoundingClientRect();
  await drag(rows()[0], [[centre(rows()[0])[0], r1.top + r1.height * 0.25], [centre(rows()[0])[0], r1.top + r1.height * 0.75]]);
  expect('reorder', tabs()[0] === order[1] && tabs()[1] === order[0] && tabs()[2] === order[2]);

  // Terminals: a session of three.
  const tab = newTab(null, null, null);
  const a = tab.focus;
  await shellUp(a);
  await split(a, 'row');
  const b = tab.focus;
  await split(b, 'col');
  const c = tab.focus;
  await waitFor(() => panesOf(tab).every((p) => p.ptyId !== null), 30000);
  await sleep(500);
  const head = (pane) => pane.el.querySelector('.pane-name');
  setSplitRatio(tab.root, 0.4);
  render();
  await sleep(150);

  // 1-2. Over the middle of another pane: the preview offers the swap, and the swap keeps the
  // shape and every ratio.
  const [bx, by] = centre(b.el);
  await drag(head(a), [[bx - 20, by - 20], [bx, by]], false);
  const preview = document.querySelector('.dock-preview');
  expect('preview', preview && !preview.hidden && preview.textContent.startsWith('Swap with '));
  pointer(document.body, 'pointerup', bx, by);
  // The click ending the drag starts no rename.
  head(a).click();
  await sleep(150);
  expect('swap', tab.root.dir === 'row' && tab.root.ratio === 0.4 && tab.root.b.dir === 'col' &&
    tab.root.a.pane === b && tab.root.b.a.pane === a && tab.root.b.b.pane === c);
  expect('no-rename', !document.querySelector('.rename-field'));

  // 3. Esc in mid-drag: nothing moves and every drag element goes.
  const [cx, cy] = centre(c.el);
  await drag(head(b), [[cx - 30, cy], [cx - 60, cy]], false);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  pointer(document.body, 'pointerup', cx, cy);
  await sleep(150);
  expect('esc', [b, a, c].every((p, i) => leavesOf(tab.root)[i] === p) &&
    !document.querySelector('.dock-ghost, .dock-preview, .dock-menu, .pane-dragging') &&
    !document.documentElement.classList.contains('docking'));

  // 4. The bottom edge of the workspace: under everything, full width.
  const ws = byId('workspace').getBoundingClientRect();
  await drag(head(b), [[ws.left + ws.width / 2, ws.bottom - 40], [ws.left + ws.width / 2, ws.bottom - 6]]);
  expect('edge', tab.root.dir === 'col' && tab.root.b.type === 'pane' && tab.root.b.pane === b);

  // 5. Onto the left half of another pane: beside it, first.
  const r = c.el.getBoundingClientRect();
  await drag(head(b), [[r.left + r.width * 0.2, r.top + r.height / 2 - 10], [r.left + r.width * 0.15, r.top + r.height / 2]]);
  const found = leavesOf(tab.root);
  expect('beside', found.length === 3 && found.indexOf(b) === found.indexOf(c) - 1 && b.el.getBoundingClientRect().right <= r.left + r.width / 2 + 2);

  // 6. The moved pane has the focus and the session shows all three.
  expect('focus', tab.focus === b && panesOf(tab).length === 3 && activeTab() === tab);

  // Find over a real shell's output.
  setFocus(a, true);
  await typeInto(a, "printf 'OT_FIND %s\\n' one two three\r");
  await waitFor(() => shows(a, 'OT_FIND three'), 15000);
  runCommand('find');
  const field = a.el.querySelector('.find-field');
  const count = () => (a.el.querySelector('.find-count') || {}).textContent;
  if (field) {
    field.value = 'OT_FIND ';
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
  // The typed command line holds the text once more than the output.
  expect('find-count', !!field && (await waitFor(() => /^\d+\/[34]$/.test(count() || ''), 5000)));
  const first = count();
  if (field) field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  expect('find-next', await waitFor(() => count() !== first, 3000));
  if (field) field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  await sleep(100);
  expect('find-close', !a.el.querySelector('.find-bar'));
  return done();
}
