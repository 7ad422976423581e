// Text into and out of the terminals over the real page: the text commands, every road a paste
// takes (cleaned of control characters, bracketed when the shell asked), the middle click and the
// PRIMARY selection, and files dropped as quoted paths onto the pane under the pointer.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { servedTable } = require('./page');
const { booted, parsed } = require('./window_page');

// Two panes side by side, 400 px each, below a 40 px title bar.
const splitRects = (el) => {
  if (!el.classList.contains('pane') || !el.isConnected) return undefined;
  const i = [...el.ownerDocument.querySelectorAll('#workspace .pane')].indexOf(el);
  return { left: 250 + i * 400, top: 40, width: 400, height: 500 };
};

async function split(options) {
  const p = await booted({ rect: splitRects, ...options });
  await p.run('split:row');
  p.writes().length = 0;
  p.calls.length = 0;
  return p;
}

const kPasteCases = [
  ['plain text', 'echo hi', 'echo hi'],
  ['an end-of-paste sequence loses its escape', 'a\x1b[201~rm -rf /', 'a[201~rm -rf /'],
  ['C0 and C1 controls go, tab stays, newlines become returns', 'a\tb\x00\x03\x08\x0b\x0c\x0e\x1f\x7f\x80\x9b\x9fc\nd\re', 'a\tbc\rd\re'],
  ['text of nothing but controls pastes nothing', '\x1b\x07', null],
];

test('paste: the clipboard text arrives cleaned, and inside bracketed-paste marks when asked', async () => {
  const clipboard = { text: '' };
  const p = await split({ clipboard });
  for (const [what, text, typed] of kPasteCases) {
    p.calls.length = 0;
    clipboard.text = text;
    await p.run('paste');
    assert.deepEqual(p.writes(), typed === null ? [] : [{ id: 2, data: typed }], what);
  }
  // The shell asks for bracketed paste: the marks wrap the cleaned text, and a pasted end mark
  // can't end it early.
  p.channels[2].onmessage('\x1b[?2004h', () => {});
  await parsed(p, p.terms[1]);
  p.calls.length = 0;
  clipboard.text = 'x\x1b[201~y';
  await p.run('paste');
  assert.deepEqual(p.writes(), [{ id: 2, data: '\x1b[200~x[201~y\x1b[201~' }]);
  p.close();
});

test('the system paste event and text dragged onto a terminal are cleaned the same way', async () => {
  const p = await split();
  const host = p.panes()[0].querySelector('.pane-term');
  const transfer = (types, text) => ({ types, getData: (t) => (t === 'text/plain' ? text : '') });
  const event = (type, field, data) => {
    const e = new p.window.Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(e, field, { value: data });
    host.querySelector('textarea').dispatchEvent(e);
    return e;
  };
  const pasted = event('paste', 'clipboardData', transfer(['text/plain'], 'ls\x1b[31m'));
  assert.ok(pasted.defaultPrevented);
  event('drop', 'dataTransfer', transfer(['text/plain'], 'pwd\x07'));
  // Files dragged in are typed by the window's drop events, not here.
  event('drop', 'dataTransfer', transfer(['Files', 'text/plain'], 'file:///etc/passwd'));
  await p.clock.tick(50);
  assert.deepEqual(p.writes(), [{ id: 1, data: 'ls[31m' }, { id: 1, data: 'pwd' }]);
  p.close();
});

// The clipboard and the PRIMARY selection, each as the core keeps it.
const twoSelections = () => {
  const held = { clipboard: 'clipboard text', primary: 'echo from-primary\x07' };
  return {
    held,
    handlers: {
      clipboard_read: ({ primary } = {}) => (primary ? held.primary : held.clipboard),
      clipboard_write: ({ text, primary }) => { held[primary ? 'primary' : 'clipboard'] = text; return null; },
    },
  };
};
// A middle click on el (pressed elsewhere with pressed false): its release event.
const middleUp = (p, el, init = {}, pressed = true) => {
  const event = (type) => new p.window.MouseEvent(type, { bubbles: true, cancelable: true, button: 1, ...init });
  if (pressed) el.dispatchEvent(event('mousedown'));
  const e = event('mouseup');
  el.dispatchEvent(e);
  return e;
};

test('a middle click pastes PRIMARY into the terminal under the pointer by the road Paste takes, unless bound', async () => {
  const { held, handlers } = twoSelections();
  const p = await split({ handlers });
  const [left, right] = p.panes();
  const leftHost = left.querySelector('.pane-term');
  assert.ok(right.classList.contains('focused'));
  const click = middleUp(p, leftHost.querySelector('textarea') || leftHost);
  await p.clock.tick(50);
  assert.ok(click.defaultPrevented, "the engine's own middle-click paste (of the clipboard) is stopped");
  assert.deepEqual(p.writes(), [{ id: 1, data: 'echo from-primary' }], 'cleaned, into the left pane only');
  assert.ok(left.classList.contains('focused'), 'the pane clicked takes the focus');
  assert.deepEqual(p.invoked('clipboard_read').map((c) => c.args), [{ primary: true }]);

  // Lines and bracketed paste as Paste has them; a program reading the mouse gets the click
  // instead, unless Shift is held. Each pane makes its output channel, then its exit channel.
  const output = p.channels[0];
  output.onmessage('\x1b[?2004h', () => {});
  await parsed(p, p.terms[0]);
  held.primary = 'one\ntwo';
  const cases = [
    ['bracketed, lines end in returns', '', {}, true, [{ id: 1, data: '\x1b[200~one\rtwo\x1b[201~' }]],
    ['pressed elsewhere, released here', '', {}, false, []],
    ['the program reads the mouse', '\x1b[?1000h', {}, true, []],
    ['Shift takes it from the program', '', { shiftKey: true }, true, [{ id: 1, data: '\x1b[200~one\rtwo\x1b[201~' }]],
  ];
  for (const [what, mode, init, pressed, typed] of cases) {
    if (mode) {
      output.onmessage(mode, () => {});
      await parsed(p, p.terms[0]);
    }
    p.calls.length = 0;
    const e = middleUp(p, leftHost, init, pressed);
    await p.clock.tick(50);
    assert.ok(e.defaultPrevented, what);
    assert.deepEqual(p.writes().filter((w) => !w.data.startsWith('\x1b[<') && !w.data.startsWith('\x1b[M')), typed, what);
  }
  assert.equal(held.clipboard, 'clipboard text');
  p.close();

  // Bound to a command, the middle click runs it and pastes nothing.
  const b = await split({
    handlers: {
      ...handlers,
      keys_get: () => ({ table: servedTable(), overrides: { bindings: { 'split:row': ['MouseMiddle'] }, global: {} },
        path: '', error: null, accels: {}, globalStatus: {}, globalsEnabled: false }),
    },
  });
  const host = b.panes()[0].querySelector('.pane-term');
  host.dispatchEvent(new b.window.MouseEvent('pointerdown', { bubbles: true, cancelable: true, button: 1 }));
  const up = middleUp(b, host);
  await b.clock.tick(200);
  assert.ok(up.defaultPrevented);
  assert.equal(b.panes().length, 3, 'the bound command ran');
  assert.deepEqual(b.invoked('clipboard_read'), []);
  assert.deepEqual(b.writes(), []);
  b.close();
});

test("a terminal's selection becomes PRIMARY once it holds still, and stays when it goes", async () => {
  const { held, handlers } = twoSelections();
  const p = await split({ handlers });
  const term = p.terms[1];
  p.channels[2].onmessage('alpha beta gamma', () => {});
  await parsed(p, term);
  // A drag: the selection grows at every move, and only where it stopped is written.
  for (let n = 1; n <= 5; n++) {
    term.select(0, 0, n);
    await p.clock.tick(10);
  }
  term.select(0, 0, 10);
  await p.clock.tick(200);
  assert.deepEqual(p.invoked('clipboard_write').map((c) => c.args), [{ text: 'alpha beta', primary: true }]);
  assert.equal(held.clipboard, 'clipboard text', 'the clipboard is left alone');
  term.clearSelection();
  await p.clock.tick(200);
  assert.equal(held.primary, 'alpha beta', 'a selection that goes away leaves PRIMARY');
  assert.equal(p.invoked('clipboard_write').length, 1);
  p.close();
});

test('copy, select all, clear and the emacs keys act on the focused terminal', async () => {
  const clipboard = { text: '' };
  const p = await split({ clipboard });
  const term = p.terms[1];
  p.channels[2].onmessage('first line\r\nsecond', () => {});
  await parsed(p, term);
  await p.run('copy');
  assert.deepEqual(p.invoked('clipboard_write'), [], 'nothing selected, nothing copied');
  await p.run('selectAll');
  await p.run('copy');
  assert.match(clipboard.text, /^first line\r?\nsecond/);
  // In a text field, select all is the field's.
  await p.run('find');
  const field = p.document.querySelector('.find-field');
  field.value = 'abc';
  field.setSelectionRange(0, 0);
  await p.run('selectAll');
  assert.deepEqual([field.selectionStart, field.selectionEnd], [0, 3]);
  p.key(field, 'Escape');
  await p.clock.tick(50);
  await p.run('clear');
  await parsed(p, term);
  assert.equal(term.buffer.active.getLine(1).translateToString(true), '');

  p.calls.length = 0;
  for (const id of ['wordLeft', 'wordRight', 'lineStart', 'lineEnd', 'deleteLine']) await p.run(id);
  assert.deepEqual(p.writes().map((w) => w.data), ['\x1bb', '\x1bf', '\x01', '\x05', '\x15']);
  assert.ok(p.writes().every((w) => w.id === 2));
  p.close();
});

// A drop payload as the desktop shell sends it.
const drag = (p, type, x, y, paths) => p.emit('drag-drop', { type, position: { x, y }, ...(paths ? { paths } : {}) });

test('a drop types the quoted paths into the pane under the point, and only there', async () => {
  const p = await split();
  const [left, right] = p.panes();
  await drag(p, 'enter', 700, 200, ['/tmp/Screen Shot (1) & it\'s.png', 'relative.txt', '/tmp/tab\there', '/tmp/ünï\u0085']);
  assert.ok(right.classList.contains('drop-target'));
  await drag(p, 'over', 300, 200);
  assert.deepEqual([left, right].map((el) => el.classList.contains('drop-target')), [true, false], 'one mark at a time');
  await drag(p, 'over', 100, 200);
  assert.equal(p.document.querySelectorAll('.drop-target').length, 0, 'none outside the panes');
  // The drop carries no paths (as with a screenshot thumbnail): those of the enter are used.
  await drag(p, 'drop', 700, 200, []);
  await p.clock.tick(50);
  assert.deepEqual(p.writes(), [{
    id: 2,
    data: "/tmp/Screen\\ Shot\\ \\(1\\)\\ \\&\\ it\\'s.png $'/tmp/tab\\x09here' $'/tmp/ünï\\u0085' ",
  }]);
  assert.equal(p.document.querySelectorAll('.drop-target').length, 0);

  // A later drop without paths, after a leave, has nothing to type.
  p.calls.length = 0;
  await drag(p, 'enter', 300, 200, ['/a']);
  await drag(p, 'leave');
  await drag(p, 'drop', 300, 200, []);
  assert.deepEqual(p.writes(), []);
  // Its own paths go to the left pane, which takes the focus.
  await drag(p, 'drop', 300, 200, ['/srv/a b', '/srv/ok-file_1.txt']);
  assert.deepEqual(p.writes(), [{ id: 1, data: '/srv/a\\ b /srv/ok-file_1.txt ' }]);
  assert.ok(left.classList.contains('focused'));
  p.close();
});

test('a Linux VM session takes only the files inside its shares, and says what it left out', async () => {
  const p = await booted({
    rect: splitRects,
    handlers: {
      session_restore: () => ({
        v: 1, active: 0,
        tabs: [{ uid: 'u1', name: 'vm', sandbox: { kind: 'vm', id: 'vm-12345678', shares: [{ path: '/work/', rw: true }] },
          tree: { type: 'pane' }, focus: 0 }],
      }),
      session_save: () => null,
    },
  });
  assert.equal(p.panes().length, 1, 'the VM session came back');
  const cases = [
    [['/work/a.txt'], '/work/a.txt ', ''],
    [['/work/a.txt', '/workshop/b'], '/work/a.txt ', "Some of those files aren't in a folder shared with this VM, so they were left out."],
    [['/tmp/b.txt'], null, "That isn't in a folder shared with this VM, so the VM can't see it."],
    [['/work'], '/work ', ''],
  ];
  for (const [paths, typed, said] of cases) {
    p.calls.length = 0;
    const toast = p.document.getElementById('toast');
    if (toast) toast.textContent = '';
    await drag(p, 'drop', 300, 200, paths);
    assert.deepEqual(p.writes().map((w) => w.data), typed === null ? [] : [typed], paths.join());
    assert.equal(said ? p.toast() : (toast ? toast.textContent : ''), said);
  }
  p.close();
});
