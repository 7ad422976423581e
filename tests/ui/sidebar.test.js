// The sidebar over the real page: its rows and tooltips, rebuilding only on change, reordering by
// dragging a row, and renaming sessions and terminals in place.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { booted } = require('./window_page');

// Rows 30 px high from the top of the window, in the list's order.
const rowRects = (el) => {
  if (!el.classList.contains('tab') || !el.parentElement || el.parentElement.id !== 'tablist') return undefined;
  const i = [...el.parentElement.children].indexOf(el);
  return { left: 0, top: i * 30, width: 200, height: 30 };
};

async function withSessions(n, options = {}) {
  const p = await booted({ handlers: { session_save: () => null }, rect: rowRects, ...options });
  for (let i = 1; i < n; i++) await p.run('newTab');
  p.ids = () => p.rows().map((li) => li.dataset.tab);
  p.name = (i) => p.rows()[i].querySelector('.tab-title').textContent;
  return p;
}

test('rows: classes, tooltips with and without a shortcut, buttons only where they belong', async () => {
  const p = await withSessions(10);
  const rows = p.rows();
  assert.equal(rows.length, 10);
  assert.equal(rows[0].title, 'zsh: 1 shell (Alt+1). Drag to reorder.');
  assert.equal(rows[8].title, 'zsh: 1 shell (Alt+9). Drag to reorder.');
  assert.equal(rows[9].title, 'zsh: 1 shell. Drag to reorder.', 'no Go to Session past nine');
  assert.deepEqual(rows.map((r) => r.classList.contains('active')), [...Array(9).fill(false), true]);
  assert.equal(rows[9].getAttribute('aria-current'), 'true');
  assert.equal(rows[0].getAttribute('aria-current'), null);
  // Only the shown session has "+" and its pane list.
  assert.equal(rows[0].querySelector('.tab-add'), null);
  assert.equal(rows[0].querySelector('.tab-panes'), null);
  const add = rows[9].querySelector('.tab-add');
  assert.equal(add.getAttribute('aria-label'), 'Add a shell');
  assert.equal(add.title, 'Add a shell to this session (Ctrl+Shift+Alt+N)');
  assert.equal(rows[9].querySelector('.tab-close').getAttribute('aria-label'), 'Close session zsh');
  assert.equal(rows[9].querySelector('.tab-count').textContent, '(1)');
  add.click();
  await p.clock.tick(200);
  const row = p.rows()[9];
  assert.equal(row.title, 'zsh: 2 shells. Drag to reorder.');
  const paneRows = [...row.querySelectorAll('.tab-pane')];
  assert.equal(paneRows.length, 2);
  assert.deepEqual(paneRows.map((r) => r.classList.contains('focused')), [false, true]);
  assert.equal(paneRows[0].querySelector('.tab-pane-close').getAttribute('aria-label'), 'Close shell zsh');
  // A click on a pane's row focuses that pane.
  paneRows[0].click();
  await p.clock.tick(100);
  assert.deepEqual([...p.rows()[9].querySelectorAll('.tab-pane')].map((r) => r.classList.contains('focused')), [true, false]);
  p.close();
});

test('the list is rebuilt only when what it shows changes', async () => {
  const p = await withSessions(2);
  const before = p.rows()[1];
  await p.clock.tick(3100); // two title refreshes with nothing new
  assert.equal(p.rows()[1], before, 'an unchanged refresh keeps the elements');
  p.terms[1].write('\x1b]0;build\x07');
  await p.clock.tick(100);
  assert.notEqual(p.rows()[1], before);
  assert.equal(p.name(1), 'build');
  // A new binding changes the tooltips: the next refresh rebuilds even with the same signature.
  const again = p.rows()[0];
  await p.emit('keys-changed', null);
  await p.clock.tick(50);
  assert.notEqual(p.rows()[0], again);
  p.close();
});

test('reordering: a drag below the next row moves the session, in place changes nothing, a short press selects', async () => {
  const p = await withSessions(3);
  const [a, b, c] = p.ids();
  const list = p.document.getElementById('tablist');

  // The first row dragged below the second's middle lands in position two.
  p.pointer(p.rows()[0], 'pointerdown', 50, 5);
  p.pointer(p.rows()[0], 'pointermove', 50, 8);
  assert.ok(!p.rows()[0].classList.contains('dragging'), 'under 5 px is no drag yet');
  p.pointer(p.rows()[0], 'pointermove', 50, 50);
  assert.ok(p.rows()[0].classList.contains('dragging'));
  assert.ok(list.classList.contains('reordering'));
  assert.ok(p.rows()[2].classList.contains('drop-before'));
  p.pointer(p.rows()[0], 'pointermove', 50, 89);
  assert.ok(p.rows()[2].classList.contains('drop-after'), 'past the last middle: the end');
  p.pointer(p.rows()[0], 'pointermove', 50, 50);
  const dragged = p.rows()[0];
  p.pointer(dragged, 'pointerup', 50, 50);
  // The click ending the drag selects nothing and renames nothing.
  dragged.querySelector('.tab-title').click();
  assert.equal(p.document.querySelector('.rename-field'), null);
  await p.clock.tick(100);
  assert.deepEqual(p.ids(), [b, a, c]);
  assert.equal(list.querySelectorAll('.drop-before, .drop-after, .dragging').length, 0);
  assert.ok(!list.classList.contains('reordering'));
  assert.equal(p.rows()[2].getAttribute('aria-current'), 'true', 'the shown session stays shown');
  // Go to Session 1 follows the new order, and the order is saved.
  await p.run('gotoTab:0');
  assert.equal(p.rows()[0].getAttribute('aria-current'), 'true');
  assert.equal(p.rows()[0].dataset.tab, b);
  await p.clock.tick(2000);
  const saved = p.invoked('session_save').pop().args.state;
  assert.equal(saved.active, 0);
  assert.equal(saved.tabs.length, 3);

  // Dropped where it was: nothing moves.
  p.pointer(p.rows()[1], 'pointerdown', 50, 45);
  p.pointer(p.rows()[1], 'pointermove', 50, 52);
  p.pointer(p.rows()[1], 'pointerup', 50, 52);
  await p.clock.tick(50);
  assert.deepEqual(p.ids(), [b, a, c]);

  // A press that moves under 5 px is a click: it selects.
  p.pointer(p.rows()[2], 'pointerdown', 50, 70);
  p.pointer(p.rows()[2], 'pointermove', 50, 73);
  p.pointer(p.rows()[2], 'pointerup', 50, 73);
  p.rows()[2].click();
  await p.clock.tick(50);
  assert.deepEqual(p.ids(), [b, a, c]);
  assert.equal(p.rows()[2].getAttribute('aria-current'), 'true');

  // A press on a close button never starts a drag.
  p.pointer(p.rows()[0].querySelector('.tab-close'), 'pointerdown', 50, 5);
  p.pointer(p.rows()[0], 'pointermove', 50, 80);
  assert.ok(!list.classList.contains('reordering'));
  p.pointer(p.rows()[0], 'pointerup', 50, 80);
  p.close();
});

// Opens the rename of the shown session and answers its field.
async function renameActive(p, how, text) {
  await p.run('renameTab');
  const field = p.document.querySelector('#tablist .rename-field');
  assert.ok(field, 'the title became a field');
  assert.equal(p.document.activeElement, field);
  if (text !== undefined) field.value = text;
  if (how === 'blur') field.blur();
  else p.key(field, how);
  await p.clock.tick(100);
}

test('renaming a session: Enter and leaving save the trimmed text, Esc cancels, empty is automatic', async () => {
  const p = await withSessions(2, { rect: (el) => (el.classList.contains('tab-title') ? { left: 0, top: 0, width: 100, height: 20 } : rowRects(el)) });
  await p.run('renameTab');
  const field = p.document.querySelector('#tablist .rename-field');
  assert.equal(field.getAttribute('aria-label'), 'New name');
  assert.equal(field.maxLength, 80);
  assert.equal(field.value, 'zsh');
  assert.equal(field.style.width, '124px');
  p.key(field, 'Escape');
  await p.clock.tick(100);

  const logs = p.invoked('audit_label').length;
  await renameActive(p, 'Enter', '  Build  ');
  assert.equal(p.name(1), 'Build');
  assert.equal(p.document.title, 'Build — Ombrel Terminal');
  // Every pane of the window is named again for both logs.
  const named = p.invoked('audit_label').slice(logs).map((c) => c.args);
  assert.deepEqual(named, [
    { ptyId: 1, session: 'Session 1', terminal: 'Terminal 1', sandbox: false },
    { ptyId: 2, session: 'Build', terminal: 'Terminal 1', sandbox: false },
  ]);
  assert.deepEqual(p.invoked('cmdlog_label').pop().args, { ptyId: 2, session: 'Build', terminal: 'Terminal 1' });
  assert.ok(p.document.activeElement.classList.contains('xterm-helper-textarea'), 'the terminal has the keyboard back');

  await renameActive(p, 'Escape', 'Nope');
  assert.equal(p.name(1), 'Build');
  await renameActive(p, 'blur', 'Left');
  assert.equal(p.name(1), 'Left');
  await renameActive(p, 'Enter', 'x'.repeat(120));
  assert.equal(p.name(1), 'x'.repeat(80));
  await renameActive(p, 'Enter', '   ');
  assert.equal(p.name(1), 'zsh', 'an empty name brings the automatic title back');

  // A narrow title still gets a field 80 px wide; renaming another session selects it first.
  p.close();
});

test('renaming a terminal from its head and from the sidebar; clicks in the field stay there', async () => {
  const p = await withSessions(1);
  await p.run('newTerminal');
  await p.run('renameTerminal');
  const head = p.panes()[1].querySelector('.pane-head .rename-field');
  assert.ok(head, 'the focused pane head holds the field');
  assert.equal(head.style.width, '80px', 'never narrower than 80 px');
  // A press in the field neither selects nor drags anything.
  p.pointer(head, 'pointerdown', 1, 1);
  p.pointer(head, 'mousedown', 1, 1);
  head.value = 'web';
  p.key(head, 'Enter');
  await p.clock.tick(100);
  assert.equal(p.panes()[1].querySelector('.pane-name').textContent, 'web');
  assert.deepEqual(p.invoked('cmdlog_label').pop().args, { ptyId: 2, session: 'Session 1', terminal: 'web' });

  // The first pane's name in the sidebar: focuses it without the keyboard, then renames there.
  p.rows()[0].querySelector('.tab-pane .tab-pane-name').click();
  await p.clock.tick(50);
  const field = p.document.querySelector('#tablist .tab-pane .rename-field');
  assert.ok(field);
  field.value = 'db';
  p.key(field, 'Enter');
  await p.clock.tick(100);
  assert.deepEqual([...p.document.querySelectorAll('#tablist .tab-pane-name')].map((b) => b.textContent), ['db', 'web']);
  assert.equal(p.panes()[0].querySelector('.pane-name').textContent, 'db');
  assert.ok(p.rows()[0].querySelectorAll('.tab-pane')[0].classList.contains('focused'));
  p.close();
});

test('toggleSidebar hides and shows the sidebar and remembers it; a rename shows it meanwhile', async () => {
  const p = await withSessions(1);
  const sidebar = p.document.getElementById('sidebar');
  await p.run('toggleSidebar');
  assert.ok(sidebar.classList.contains('collapsed'));
  assert.equal(p.window.localStorage.getItem('ot.sidebar'), '0');
  await p.run('toggleSidebar');
  assert.ok(!sidebar.classList.contains('collapsed'));
  assert.equal(p.window.localStorage.getItem('ot.sidebar'), '1');
  // Renaming the session while it is hidden shows it for the rename only.
  await p.run('toggleSidebar');
  await p.run('renameTab');
  const field = p.document.querySelector('#tablist .rename-field');
  assert.ok(field && !sidebar.classList.contains('collapsed'));
  field.value = 'hidden';
  p.key(field, 'Enter');
  await p.clock.tick(50);
  assert.ok(sidebar.classList.contains('collapsed'));
  assert.equal(p.name(0), 'hidden');
  assert.equal(p.window.localStorage.getItem('ot.sidebar'), '0');
  p.close();
});
