// Docking a terminal by dragging its head, over the real page: where a point lands, what the
// preview says, the move in the split tree with its refusals, Esc, and the find bar.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { booted, parsed } = require('./window_page');

const WS = { left: 250, top: 40, width: 800, height: 500 };

// Lays the workspace out as the style sheet would: each split shares its box by its children's
// grow factors (dividers take no room here).
function layout(el) {
  if (el.id === 'workspace') return WS;
  const parent = el.parentElement;
  if (!parent || !(parent.id === 'workspace' || parent.classList.contains('split'))) return undefined;
  const box = layout(parent);
  if (!box || parent.id === 'workspace') return box;
  const kids = [...parent.children].filter((k) => !k.classList.contains('divider'));
  const i = kids.indexOf(el);
  if (i < 0) return undefined;
  const grow = kids.map((k) => parseFloat(k.style.flex) || 1);
  const start = i === 0 ? 0 : grow[0] / (grow[0] + grow[1]);
  const share = grow[i] / (grow[0] + grow[1]);
  return parent.classList.contains('row')
    ? { left: box.left + box.width * start, top: box.top, width: box.width * share, height: box.height }
    : { left: box.left, top: box.top + box.height * start, width: box.width, height: box.height * share };
}

// Panes named by their terminals' titles, in creation order.
async function panes(names, splits) {
  const p = await booted({ rect: layout });
  for (const dir of splits) await p.run(dir);
  p.pane = (name) => p.panes().find((el) => el.querySelector('.pane-name').textContent === name);
  p.names = () => p.panes().map((el) => el.querySelector('.pane-name').textContent);
  p.term = (name) => p.terms[names.indexOf(name)];
  for (let i = 0; i < names.length; i++) {
    p.terms[i].write(`\x1b]0;${names[i]}\x07`);
    await parsed(p, p.terms[i]);
  }
  await p.clock.tick(50);
  p.press = (name, x, y) => p.pointer(p.pane(name).querySelector('.pane-name'), 'pointerdown', x, y);
  p.move = (x, y) => p.pointer(p.document.body, 'pointermove', x, y);
  p.up = (x, y) => p.pointer(p.document.body, 'pointerup', x, y);
  p.preview = () => {
    const el = p.document.querySelector('.dock-preview');
    return el && !el.hidden ? el.textContent : null;
  };
  p.centre = (name) => {
    const r = layout(p.pane(name));
    return [r.left + r.width / 2, r.top + r.height / 2, r];
  };
  // then (optional) runs right after the release, as the click ending the drag does.
  p.dragTo = async (name, x, y, then) => {
    const [sx] = p.centre(name);
    p.press(name, sx, WS.top + 5);
    p.move(sx + 10, WS.top + 15);
    p.move(x, y);
    p.up(x, y);
    if (then) then();
    await p.clock.tick(100);
  };
  // The workspace's tree as text: row(a,b) / col(a,b) / a name.
  p.tree = () => {
    const walk = (el) => (el.classList.contains('pane') ? el.querySelector('.pane-name').textContent
      : `${el.classList.contains('row') ? 'row' : 'col'}(${[...el.children].filter((k) => !k.classList.contains('divider')).map(walk).join(',')})`);
    return walk(p.document.getElementById('workspace').firstElementChild);
  };
  return p;
}

test('where a point lands: outside, the four edges in order, swap in the middle, the larger offset', async () => {
  const p = await panes(['left', 'right'], ['split:row']);
  const [cx, cy, r] = p.centre('right');
  p.press('left', 300, 45);
  p.move(302, 47);
  assert.equal(p.document.querySelector('.dock-ghost'), null, 'under 6 px is no drag');
  const cases = [
    [100, 300, null],
    [WS.left + 10, WS.top + 10, 'Whole left side'],
    [WS.left + WS.width - 10, 300, 'Whole right side'],
    [700, WS.top + 18, 'Whole top'],
    [700, WS.top + WS.height - 5, 'Whole bottom'],
    [cx, cy, 'Swap with right'],
    [cx + 0.16 * r.width, cy - 0.16 * r.height, 'Swap with right'],
    [cx - 0.3 * r.width, cy, 'Left of right'],
    [cx + 0.2 * r.width, cy + 0.1 * r.height, 'Right of right'],
    [cx + 0.1 * r.width, cy - 0.3 * r.height, 'Above right'],
    [cx, cy + 0.4 * r.height, 'Below right'],
    [cx + 0.25 * r.width, cy + 0.25 * r.height, 'Right of right'],
    [450, 300, null],
  ];
  for (const [x, y, text] of cases) {
    p.move(x, y);
    assert.equal(p.preview(), text, `${x},${y}`);
  }
  const ghost = p.document.querySelector('.dock-ghost');
  assert.equal(ghost.textContent, 'left');
  assert.deepEqual([ghost.style.left, ghost.style.top], ['464px', '312px']);
  assert.ok(p.document.documentElement.classList.contains('docking'));
  assert.ok(p.pane('left').classList.contains('pane-dragging'));
  // Over a pane the menu shows the five ways, the current one marked; an edge hides it.
  p.move(cx, cy);
  const menu = p.document.querySelector('.dock-menu');
  assert.equal(menu.getAttribute('aria-hidden'), 'true');
  assert.ok(!menu.hidden);
  assert.deepEqual([...menu.children].map((o) => o.textContent), ['↑Above', '←Left', '⇄Swap', '→Right', '↓Below']);
  assert.deepEqual([...menu.querySelectorAll('.current')].map((o) => o.dataset.side), ['swap']);
  p.move(WS.left + 5, 300);
  assert.ok(menu.hidden);
  // Esc ends the drag before anything else sees it: nothing moves, every drag element goes.
  p.move(cx, cy);
  const esc = p.key(p.document.body, 'Escape');
  assert.ok(esc.defaultPrevented);
  await p.clock.tick(50);
  assert.equal(p.tree(), 'row(left,right)');
  assert.equal(p.document.querySelectorAll('.dock-ghost, .dock-preview, .dock-menu, .pane-dragging').length, 0);
  assert.ok(!p.document.documentElement.classList.contains('docking'));
  p.close();
});

test('docking: swap keeps shape and ratios, edges span the session, a sibling needs no room', async () => {
  const p = await panes(['a', 'b', 'c'], ['split:row', 'split:col']);
  assert.equal(p.tree(), 'row(a,col(b,c))');
  // The outer split at 30 %.
  const divider = p.document.querySelector('#workspace > .split > .divider');
  p.pointer(divider, 'pointerdown', 490, 300);
  p.pointer(divider, 'pointermove', WS.left + 0.3 * WS.width, 300);
  p.pointer(divider, 'pointerup', WS.left + 0.3 * WS.width, 300);
  const [bx, by] = p.centre('b');
  const labels = p.invoked('audit_label').length;
  // A press released outside the window doesn't hold up the next drag.
  p.press('c', 700, 45);
  // The click that ends the drag renames nothing.
  await p.dragTo('a', bx, by, () => p.pane('a').querySelector('.pane-name').click());
  assert.equal(p.document.querySelector('.rename-field'), null);
  assert.equal(p.tree(), 'row(b,col(a,c))');
  assert.equal(p.document.querySelector('#workspace > .split').firstElementChild.style.flex.split(' ')[0], '0.3');
  // Every pane of the session is named again, numbered by the new layout.
  assert.deepEqual(p.invoked('audit_label').slice(labels).map((c) => [c.args.ptyId, c.args.terminal]),
    [[2, 'Terminal 1'], [1, 'Terminal 2'], [3, 'Terminal 3']]);
  assert.ok(p.pane('a').classList.contains('focused'), 'the moved pane has the focus');

  // The bottom edge: under everything, full width.
  await p.dragTo('c', 650, WS.top + WS.height - 4);
  assert.equal(p.tree(), 'col(row(b,a),c)');

  // Onto its own sibling's right side with no room there to split: allowed, the sibling gives
  // its place up.
  p.term('a').resize(30, 24);
  const [, , ra] = p.centre('a');
  await p.dragTo('b', ra.left + ra.width * 0.9, ra.top + ra.height / 2);
  assert.equal(p.tree(), 'col(row(a,b),c)');
  p.close();
});

test('docking refusals: no room beside or above a pane that is not a sibling, and a zoomed pane', async () => {
  const p = await panes(['a', 'b', 'c'], ['split:row', 'split:col']);
  const cases = [
    ['b', 41, 24, 'a', (r) => [r.left + r.width * 0.1, r.top + r.height / 2], 'Too narrow to put a terminal beside that one. Try above or below, or a whole side.'],
    ['b', 80, 11, 'a', (r) => [r.left + r.width / 2, r.top + r.height * 0.1], 'Too short to put a terminal above or below that one. Try left or right, or a whole side.'],
  ];
  for (const [target, cols, rows, src, at, said] of cases) {
    p.term(target).resize(cols, rows);
    const [x, y] = at(p.centre(target)[2]);
    await p.dragTo(src, x, y);
    assert.equal(p.tree(), 'row(a,col(b,c))');
    assert.equal(p.toast(), said);
  }
  p.term('b').resize(80, 24);
  // A zoomed pane does not start a drag.
  await p.run('zoomPane');
  p.press('c', 700, 45);
  p.move(800, 300);
  assert.equal(p.document.querySelector('.dock-ghost'), null);
  p.up(800, 300);
  p.close();
});

test('the find bar: count, next and previous, none, Esc clears and gives the keyboard back', async () => {
  const p = await panes(['t'], []);
  const term = p.terms[0];
  p.channels[0].onmessage('alpha beta\r\nalpha gamma\r\nalphabet\r\n', () => {});
  await parsed(p, term);
  await p.run('find');
  const field = p.document.querySelector('.find-field');
  assert.equal(field.placeholder, 'Find');
  assert.equal(field.getAttribute('aria-label', 'Find in pane'), 'Find in pane');
  assert.deepEqual([...p.document.querySelectorAll('.find-btn')].map((b) => b.getAttribute('aria-label')),
    ['Previous match', 'Next match', 'Close find']);
  assert.equal(p.document.activeElement, field);
  const count = () => p.document.querySelector('.find-count').textContent;
  field.value = 'alpha';
  field.dispatchEvent(new p.window.Event('input', { bubbles: true }));
  await p.clock.tick(300);
  assert.equal(count(), '1/3');
  p.key(field, 'Enter');
  await p.clock.tick(300);
  assert.equal(count(), '2/3');
  p.key(field, 'Enter', { shiftKey: true });
  await p.clock.tick(300);
  assert.equal(count(), '1/3');
  field.value = 'zeta';
  field.dispatchEvent(new p.window.Event('input', { bubbles: true }));
  await p.clock.tick(300);
  assert.equal(count(), 'none');
  // Opening it again keeps the bar and selects its text.
  await p.run('find');
  assert.equal(p.document.querySelectorAll('.find-bar').length, 1);
  assert.deepEqual([field.selectionStart, field.selectionEnd], [0, 4]);
  // Keys typed there reach neither the shell nor the commands.
  const writes = p.invoked('pty_write').length;
  p.key(field, 'x');
  assert.equal(p.invoked('pty_write').length, writes);
  p.key(field, 'Escape');
  await p.clock.tick(100);
  assert.equal(p.document.querySelector('.find-bar'), null);
  assert.ok(p.document.activeElement.classList.contains('xterm-helper-textarea'));
  p.close();
});
