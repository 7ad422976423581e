// The window model in the page: sessions and panes over real xterm.js widgets, with the core
// answered by handlers. jsdom lays nothing out, so the terminal hosts report a size the test
// sets, and a pane's columns and rows are its widget's own.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { settle } = require('./page');
const { windowPage, parsed } = require('./window_page');

function page({ handlers = {}, host = { width: 800, height: 400 }, init } = {}) {
  return windowPage({ host, init, handlers: { quit_app: () => null, ...handlers } });
}

// Text as the bytes the core sends, made in the page's own realm.
function bytes(p, text) {
  return new p.window.Uint8Array([...text].map((c) => c.charCodeAt(0)));
}

async function booted(options) {
  const p = page(options);
  await p.clock.tick(300);
  return p;
}

test('the first session starts its shell at the widget size, named for the logs', async () => {
  const p = await booted();
  const [spawn] = p.invoked('pty_spawn');
  assert.equal(spawn.args.cols, 80);
  assert.equal(spawn.args.rows, 24);
  assert.equal(spawn.args.cwd, null);
  assert.equal(spawn.args.sandbox, null);
  assert.deepEqual(p.invoked('audit_label').map((c) => c.args),
    [{ ptyId: 1, session: 'Session 1', terminal: 'Terminal 1', sandbox: false }]);
  assert.deepEqual(p.invoked('cmdlog_label').map((c) => c.args), [{ ptyId: 1, session: 'Session 1', terminal: 'Terminal 1' }]);
  // Keystrokes go to the shell.
  p.terms[0].input('ls', true);
  await settle();
  assert.deepEqual(p.invoked('pty_write').map((c) => c.args), [{ id: 1, data: 'ls' }]);
  p.close();
});

// A window made ahead: the page stops before its shell until the shell takes the window.
test('a window made ahead makes its first terminal but starts its shell only once taken', async () => {
  const cases = [
    // the host's size while hidden, what the core answers ahead (saved snapshot, running terminals)
    { hidden: { width: 800, height: 400 }, running: [], madeAhead: true },
    // No room while hidden: its widget opens and its shell starts once it is shown.
    { hidden: { width: 0, height: 0 }, running: [], madeAhead: true },
    // Something to take back: nothing is made until taken, then the restore attaches it.
    { hidden: { width: 800, height: 400 }, running: [{ id: 7, pane: 'x' }], madeAhead: false },
  ];
  for (const c of cases) {
    const host = { ...c.hidden };
    const p = windowPage({
      host,
      init: (window) => { window.__OT_SPARE__ = true; },
      handlers: { quit_app: () => null, session_restore: () => null, pty_attachable: () => c.running, pty_attach: () => null },
    });
    await p.clock.tick(300);
    const label = JSON.stringify(c.hidden) + (c.running.length ? ' with a terminal to take back' : '');
    assert.equal(p.invoked('session_restore').length, 1, label);
    assert.equal(p.invoked('pty_attachable').length, 1, label);
    assert.equal(p.panes().length, c.madeAhead ? 1 : 0, label);
    assert.equal(p.invoked('pty_spawn').length + p.invoked('pty_attach').length, 0, label);
    Object.assign(host, { width: 800, height: 400 });
    p.window.__OT_SPARE__ = false;
    p.window.__otSpareTaken();
    await p.clock.tick(300);
    assert.equal(p.panes().length, 1, label);
    assert.equal(p.invoked('session_restore').length, 1, `${label}: asked once`);
    if (c.madeAhead) {
      const [spawn] = p.invoked('pty_spawn');
      assert.deepEqual([spawn.args.cols, spawn.args.rows], [80, 24], label);
    } else {
      assert.deepEqual(p.invoked('pty_attach').map((call) => call.args.id), [7], label);
    }
    p.close();
  }
});

test('output is written to the widget, its credit back as soon as it is queued; the window hears its first view is drawn', async () => {
  const p = await booted();
  assert.deepEqual(p.windowOps.filter((op) => op === 'drawn'), [], 'before any output');
  const onData = p.channels[0];
  assert.equal(onData.paced, true);
  let credited = 0;
  onData.onmessage(new p.window.Uint8Array([104, 105, 13, 10]), () => { credited++; });
  assert.equal(credited, 1);
  await parsed(p, p.terms[0]);
  assert.match(p.terms[0].buffer.active.getLine(0).translateToString(true), /^hi/);
  assert.deepEqual(p.windowOps.filter((op) => op === 'drawn'), ['drawn'], 'once the first output is in the widget');
  p.close();
});

// The pane's high mark: up to it, output's credit returns as soon as it arrives.
const HIGH = 256 * 1024;
const CHUNK = 64 * 1024;

test('output credit returns once queued up to the high mark, then only as the widget catches up; a closed pane returns it all', async () => {
  const p = await booted();
  await p.run('split:row');
  const flood = (onData) => {
    let credited = 0;
    const chunk = new p.window.Uint8Array(CHUNK).fill(0x61);
    for (let i = 0; i < 12; i++) onData.onmessage(chunk, () => { credited++; });
    return () => credited;
  };
  const first = flood(p.channels[0]);
  assert.equal(first(), HIGH / CHUNK, 'the chunks that fill the page to its high mark');
  for (let i = 0; i < 50 && first() < 12; i++) await p.clock.tick(20);
  assert.equal(first(), 12);
  const second = flood(p.channels[2]);
  assert.equal(second(), HIGH / CHUNK);
  await p.run('closePane');
  assert.equal(second(), 12, 'the closed pane owes nothing');
  p.close();
});

// What the pane handed the widget, one length per write (and `parsed`, the bytes the widget
// reported parsed so far), and the text on its screen.
function watchWrites(term) {
  const writes = [];
  Object.defineProperty(writes, 'parsed', { value: 0, writable: true });
  const own = term.write.bind(term);
  term.write = (data, done) => {
    if (data.length) writes.push(data.length);
    own(data, () => {
      writes.parsed += data.length;
      if (done) done();
    });
  };
  return writes;
}
const screen = (term) => {
  const lines = [];
  const buf = term.buffer.active;
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
  return lines.join('\n');
};

test('a flood reaches the widget in lumps, whole and in order; output after a quiet spell goes at once', async () => {
  const p = await booted();
  const term = p.terms[0];
  const onData = p.channels[0];
  const writes = watchWrites(term);
  // A lone small output is written while its message is handled, and so is the next.
  onData.onmessage(bytes(p, 'quiet\r\n'), () => {});
  assert.deepEqual(writes, [7]);
  await p.clock.tick(1);
  onData.onmessage(bytes(p, 'again\r\n'), () => {});
  assert.deepEqual(writes, [7, 7]);
  await parsed(p, term);
  // A flood: numbered lines of 20 KiB messages, a text message among them.
  const line = (i) => `line ${String(i).padStart(5, '0')} ${'x'.repeat(500)}\r\n`;
  let n = 0;
  const message = () => {
    let text = '';
    while (text.length < 20 * 1024) text += line(n++);
    return text;
  };
  writes.length = 0;
  let credited = 0;
  for (let m = 0; m < 30; m++) {
    onData.onmessage(m === 7 ? message() : bytes(p, message()), () => { credited++; });
    if (m % 5 === 4) await p.clock.tick(5);
  }
  for (let i = 0; i < 100 && credited < 30; i++) await p.clock.tick(10);
  await p.clock.tick(100);
  await parsed(p, term);
  assert.equal(credited, 30);
  assert.ok(writes.length < 15, `30 messages in ${writes.length} writes`);
  assert.equal(writes.reduce((a, b) => a + b, 0), Array.from({ length: n }, (_, i) => line(i).length).reduce((a, b) => a + b, 0));
  const numbers = [...screen(term).matchAll(/line (\d{5})/g)].map((m) => Number(m[1]));
  assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => n - numbers.length + i), 'every line, in order');
  assert.equal(numbers[numbers.length - 1], n - 1);
  // Small output right after a lump (a prompt after the flood) does not wait for the lump time,
  // nor does a lump that reached the high mark; a large one in between does.
  writes.length = 0;
  onData.onmessage(bytes(p, 'x'.repeat(64 * 1024)), () => {});
  await parsed(p, term);
  onData.onmessage(bytes(p, '$ '), () => {});
  assert.deepEqual(writes, [65536, 2]);
  await parsed(p, term);
  onData.onmessage(bytes(p, 'x'.repeat(64 * 1024)), () => {});
  await parsed(p, term);
  for (let i = 0; i < 2; i++) {
    onData.onmessage(bytes(p, 'y'.repeat(HIGH * 0.75)), () => {});
    assert.equal(writes.length, 3 + i);
  }
  assert.deepEqual(writes, [65536, 2, 65536, HIGH * 1.5], 'the high mark reached');
  await parsed(p, term);
  onData.onmessage(bytes(p, 'z'.repeat(64 * 1024)), () => {});
  assert.equal(writes.length, 4, 'a large one waits for the lump time');
  await p.clock.tick(60);
  assert.equal(writes.length, 5);
  p.close();
});

test('output is copied into a few reused slabs: never written over while the widget holds it, whole and in order', async () => {
  const p = await booted();
  const term = p.terms[0];
  const onData = p.channels[0];
  // Each write's bytes as handed over, compared again once the widget reports them parsed: the
  // widget parses later, while more output arrives into the slabs.
  const slabsSeen = new Set();
  let overwritten = 0;
  let writes = 0;
  const own = term.write.bind(term);
  term.write = (data, done) => {
    writes++;
    if (typeof data !== 'string') slabsSeen.add(data.buffer);
    const copy = typeof data === 'string' ? data : data.slice();
    own(data, () => {
      if (typeof data !== 'string' && (data.length !== copy.length || data.some((b, i) => b !== copy[i]))) overwritten++;
      done();
    });
  };
  const line = (i) => `row ${String(i).padStart(6, '0')} ${'y'.repeat(90)}\r\n`;
  let n = 0;
  const message = (size) => {
    let text = '';
    while (text.length < size) text += line(n++);
    return text;
  };
  // Sizes that leave slabs part full, one text message, and one larger than a slab.
  const sizes = [200, 20 * 1024, 70 * 1024, 3000, 130 * 1024, 45 * 1024];
  let credited = 0;
  for (let m = 0; m < 60; m++) {
    const text = message(m === 30 ? 600 * 1024 : sizes[m % sizes.length]);
    const sent = m === 9 ? text : bytes(p, text);
    onData.onmessage(sent, () => { credited++; });
    // The caller's array is the caller's again once handed over.
    if (typeof sent !== 'string') sent.fill(0x21);
    if (m % 3 === 2) await p.clock.tick(m % 2 ? 60 : 7);
  }
  for (let i = 0; i < 200 && credited < 60; i++) await p.clock.tick(10);
  await p.clock.tick(100);
  await parsed(p, term);
  assert.equal(credited, 60);
  assert.equal(overwritten, 0, 'no bytes changed under the widget');
  assert.ok(writes > 20 && slabsSeen.size <= 4, `${writes} writes from ${slabsSeen.size} buffers`);
  const numbers = [...screen(term).matchAll(/row (\d{6})/g)].map((m) => Number(m[1]));
  assert.ok(numbers.length > 500);
  assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => n - numbers.length + i), 'every row, in order');
  assert.doesNotMatch(screen(term), /!/);
  p.close();
});

test('a key during a flood hands the widget what waits at once; nothing is lost and the credit all returns', async () => {
  const p = await booted();
  const term = p.terms[0];
  const onData = p.channels[0];
  const writes = watchWrites(term);
  const line = (i) => `line ${String(i).padStart(5, '0')} ${'x'.repeat(500)}\r\n`;
  let n = 0;
  let total = 0;
  let sent = 0;
  let credited = 0;
  // What the widget was handed: a lump may be one write or two where it crosses buffers.
  const handed = () => writes.reduce((a, b) => a + b, 0);
  let last = 0;
  const send = () => {
    let text = '';
    while (text.length < 64 * 1024) text += line(n++);
    total += text.length;
    last = text.length;
    sent++;
    onData.onmessage(bytes(p, text), () => { credited++; });
  };
  send();
  await parsed(p, term);
  const first = handed();
  send();
  send();
  assert.equal(handed(), first, 'a stream waits for the lump time');
  term.input('\x03', true);
  await settle();
  assert.deepEqual(p.writes().at(-1), { id: 1, data: '\x03' });
  assert.equal(handed(), total, 'what waited goes behind the key');
  // Until the output stops, what arrives goes without the lump time, and the widget parses it
  // before its message has been handled rather than in a task of its own after a frame.
  await parsed(p, term);
  for (let i = 0; i < 3; i++) {
    send();
    assert.equal(handed(), total);
    assert.equal(writes.parsed, total, 'parsed within its delivery');
  }
  assert.equal(credited, sent);
  const numbers = [...screen(term).matchAll(/line (\d{5})/g)].map((m) => Number(m[1]));
  assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => n - numbers.length + i), 'every line, in order');
  assert.equal(numbers[numbers.length - 1], n - 1);
  // The hurry passes: output is parsed in the widget's own time, and a stream lumps again.
  await p.clock.tick(1000);
  send();
  assert.equal(writes.parsed, total - last);
  await parsed(p, term);
  send();
  assert.equal(handed(), total - last);
  await p.clock.tick(100);
  assert.equal(handed(), total);
  // A key while the widget has just caught up with a stream hurries it as well.
  await p.clock.tick(1000);
  send();
  await parsed(p, term);
  term.input('\x03', true);
  send();
  assert.equal(handed(), total);
  await parsed(p, term);
  assert.equal(credited, sent);
  p.close();
});

test('a key during a flood holds the widget\'s frames until the output pauses, and never for long', async () => {
  const p = await booted();
  const term = p.terms[0];
  const onData = p.channels[0];
  const frames = term._core._renderService;
  assert.equal(frames._isPaused, false);
  const line = (i) => `line ${String(i).padStart(5, '0')} ${'x'.repeat(500)}\r\n`;
  let n = 0;
  // Any output of the shell, as the core delivers it.
  const output = (text) => onData.onmessage(bytes(p, text), () => {});
  const send = (size = 64 * 1024) => {
    let text = '';
    while (text.length < size) text += line(n++);
    output(text);
  };
  // A key while a stream's lump waits for the widget.
  const floodThenKey = async (key) => {
    await p.clock.tick(1000);
    send();
    await parsed(p, term);
    send();
    term.input(key, true);
    assert.equal(frames._isPaused, true, 'held from the key');
  };
  // A key without a flood draws its echo as usual.
  term.input('a', true);
  send(10);
  assert.equal(frames._isPaused, false, 'no flood, no hold');
  await parsed(p, term);
  await p.clock.tick(1000);

  send();
  await parsed(p, term);
  send();
  send();
  // Neither the rows nor the scrollbar ask for a frame meanwhile, and the frame the rows asked
  // for before the key is dropped.
  const debouncer = frames._renderDebouncer;
  frames.refreshRows(0, 1);
  const pending = debouncer._animationFrame;
  assert.ok(pending, 'a frame asked for before the key');
  let asked = 0;
  let dropped = 0;
  const ask = p.window.requestAnimationFrame;
  const cancel = p.window.cancelAnimationFrame;
  p.window.requestAnimationFrame = (fn) => { asked++; return ask.call(p.window, fn); };
  p.window.cancelAnimationFrame = (id) => { if (id === pending) dropped++; return cancel.call(p.window, id); };
  term.input('\x03', true);
  assert.equal(frames._isPaused, true, 'held from the key');
  assert.equal(dropped, 1, 'the frame asked for before the key is dropped');
  // A frame something else asks for during the hold (the layer of decorations does for a find
  // highlight or the alternate screen) draws none of the rows the dropped one was for.
  let drawn = 0;
  const counting = term.onRender(() => { drawn++; });
  debouncer._innerRefresh();
  counting.dispose();
  assert.equal(drawn, 0, 'no rows drawn by another caller\'s frame during the hold');
  // The rest of what was in flight arrives and is parsed; a frame's time later it is drawn whole.
  await p.clock.tick(10);
  send();
  await p.clock.tick(10);
  assert.equal(frames._isPaused, true, 'held while output comes');
  assert.equal(asked, 0, 'no frame asked for');
  await parsed(p, term);
  await p.clock.tick(20);
  assert.equal(frames._isPaused, false, 'let go once the output paused');
  assert.equal(frames._needsFullRefresh, false, 'and drawn whole');
  assert.ok(asked > 0, 'a frame asked for');
  p.window.requestAnimationFrame = ask;
  p.window.cancelAnimationFrame = cancel;

  // The flood's tail, the Ctrl-C's echo and the prompt, lets the frames go once it is parsed,
  // without the pause; a flood's batch parsed meanwhile does not.
  await floodThenKey('\x03');
  send(16 * 1024);
  await p.clock.tick(5);
  assert.equal(frames._isPaused, true, 'still held after a flood\'s batch');
  output('^C\r\n\x1b]133;A\x07$ ');
  await p.clock.tick(5);
  assert.equal(frames._isPaused, false, 'let go once the prompt was parsed');
  await p.clock.tick(20);
  assert.ok(term.buffer.active.getLine(term.buffer.active.cursorY + term.buffer.active.baseY)
    .translateToString(true).startsWith('$'), 'the prompt on the screen');

  // A key a while after a stream's lump (the page's thread stalled, what came meanwhile waits in
  // the engine's queue) holds the frames too, and its echo lets them go; long after, no hold.
  await p.clock.tick(1000);
  send();
  await parsed(p, term);
  await p.clock.tick(300);
  assert.equal(frames._isPaused, false, 'drawn after the stream');
  term.input('y', true);
  assert.equal(frames._isPaused, true, 'held by a key after a stall');
  output('y');
  await p.clock.tick(5);
  assert.equal(frames._isPaused, false, 'let go by its echo');
  await p.clock.tick(600);
  term.input('z', true);
  assert.equal(frames._isPaused, false, 'no hold long after the stream');
  output('z');
  await parsed(p, term);

  // A long parse is no pause of the output: what arrives meanwhile waits in the engine's queue.
  await floodThenKey('\x03');
  const own = term.write;
  let finish = null;
  term.write = (data, done) => own.call(term, data, () => { finish = done; });
  send();
  term.write = own;
  await p.clock.tick(50);
  assert.ok(finish, 'the write was parsed');
  finish();
  await p.clock.tick(14);
  assert.equal(frames._isPaused, true, 'held right after a long parse');
  await p.clock.tick(20);
  assert.equal(frames._isPaused, false, 'let go once nothing came after it');

  // Output that keeps coming after the key holds the frames no longer than the bound.
  await floodThenKey('x');
  for (let t = 0; t < 200 && frames._isPaused; t += 10) {
    send(20 * 1024);
    await p.clock.tick(10);
  }
  assert.equal(frames._isPaused, false, 'let go within the bound');
  await parsed(p, term);
  p.close();
});

test('a flood draws at most one frame in each frame time, and its first lump, its end and a prompt after it at once; hidden meanwhile, it waits until shown', async () => {
  const p = await booted();
  const term = p.terms[0];
  const onData = p.channels[0];
  const frames = term._core._renderService;
  const FRAME_MS = 50;
  const line = (i) => `line ${String(i).padStart(5, '0')} ${'x'.repeat(500)}\r\n`;
  let n = 0;
  const send = (size) => {
    let text = '';
    while (text.length < size) text += line(n++);
    onData.onmessage(bytes(p, text), () => {});
  };
  // When the widget is let go (drawn whole), and how often its rows ask to be drawn.
  // A stream after a quiet spell, its frames held from its second lump.
  const pacedStream = async () => {
    await p.clock.tick(1000);
    send(64 * 1024);
    await p.clock.tick(30);
    send(64 * 1024);
    await p.clock.tick(30);
    assert.equal(frames._isPaused, true, 'held within the stream');
  };
  const letGo = [];
  const own = frames._handleIntersectionChange.bind(frames);
  frames._handleIntersectionChange = (entry) => {
    if (entry.isIntersecting) letGo.push(p.clock.now());
    own(entry);
  };
  let asked = 0;
  const debouncer = frames._renderDebouncer;
  const refresh = debouncer.refresh.bind(debouncer);
  debouncer.refresh = (...args) => { asked++; return refresh(...args); };
  await p.clock.tick(1000);

  send(64 * 1024);
  assert.equal(frames._isPaused, false, 'the first lump after a quiet spell is drawn as it comes');
  await parsed(p, term);
  // A stream faster than the widget's frames: a lump reaches the high mark every 20 ms.
  const from = p.clock.now();
  for (let t = 0; t < 600; t += 10) {
    send(128 * 1024);
    await p.clock.tick(10);
  }
  assert.ok(asked <= 600 / FRAME_MS + 3, `the rows asked for ${asked} frames in 600 ms`);
  const during = letGo.filter((at) => at > from);
  const gaps = during.slice(1).map((at, i) => at - during[i]);
  assert.ok(during.length >= 5, `drawn ${during.length} times in 600 ms`);
  assert.ok(gaps.every((g) => g >= FRAME_MS && g <= 3 * FRAME_MS), `at most one frame in ${FRAME_MS} ms: ${gaps}`);
  // The stream ends: what it left is drawn whole within a frame time.
  await p.clock.tick(FRAME_MS);
  await parsed(p, term);
  assert.equal(frames._isPaused, false, 'let go once the stream ended');
  assert.equal(frames._needsFullRefresh, false, 'and drawn whole');
  const numbers = [...screen(term).matchAll(/line (\d{5})/g)].map((m) => Number(m[1]));
  assert.equal(numbers[numbers.length - 1], n - 1, 'the last line on the screen');

  // A prompt right after a lump of the stream is not held for the rest of the frame time.
  await pacedStream();
  onData.onmessage(new p.window.Uint8Array([0x24, 0x20]), () => {});
  assert.equal(frames._isPaused, false, 'the prompt is drawn at the next frame');
  await parsed(p, term);

  // Hidden while its frames are held (its session switched away), the widget stays paused when
  // the frame time is over, and is drawn whole once it is shown again.
  await pacedStream();
  frames._handleIntersectionChange({ isIntersecting: false });
  send(64 * 1024);
  await p.clock.tick(2 * FRAME_MS);
  await parsed(p, term);
  await p.clock.tick(2 * FRAME_MS);
  assert.equal(frames._isPaused, true, 'a hidden widget is not drawn');
  assert.equal(frames._needsFullRefresh, true);
  frames._handleIntersectionChange({ isIntersecting: true });
  assert.equal(frames._isPaused, false, 'shown again');
  assert.equal(frames._needsFullRefresh, false, 'and drawn whole');

  // A key during the stream: its own hold decides, past the frame time while output comes.
  await pacedStream();
  term.input('\x03', true);
  for (let t = 0; t < 100; t += 10) {
    send(8 * 1024);
    await p.clock.tick(10);
  }
  assert.equal(frames._isPaused, true, 'held by the key while output comes');
  await parsed(p, term);
  await p.clock.tick(40);
  assert.equal(frames._isPaused, false, 'let go once the output paused');
  assert.equal(frames._needsFullRefresh, false);
  p.close();
});

test('clearing the scrollback lets go of the former lines, by `clear` and by the Clear command', async () => {
  const p = await booted();
  const term = p.terms[0];
  // The ring of lines is the widget's own: only its slots show whether former lines are held.
  const held = () => term._core.buffer.lines._array.filter(Boolean).length;
  const fill = async () => {
    let text = '';
    for (let i = 0; i < 500; i++) text += `line ${i}\r\n`;
    term.write(text);
    await parsed(p, term);
    assert.ok(held() > 500);
  };
  await fill();
  // What `clear` sends: home, erase the screen, erase the scrollback.
  term.write('\x1b[H\x1b[2J\x1b[3Jafter');
  await parsed(p, term);
  await p.clock.tick(1);
  assert.equal(term.buffer.active.length, term.rows);
  assert.ok(held() <= term.rows, `${held()} lines held after clear`);
  assert.match(term.buffer.active.getLine(0).translateToString(true), /^after/);
  // The scrollback length is as it was, and a flood fills it again.
  assert.equal(term.options.scrollback, 50000);
  await fill();
  await p.run('clear');
  assert.ok(held() <= term.rows, `${held()} lines held after the Clear command`);
  // Erasing the screen alone keeps the scrollback.
  await fill();
  const before = term.buffer.active.length;
  term.write('\x1b[2J');
  await parsed(p, term);
  await p.clock.tick(1);
  assert.ok(term.buffer.active.length >= before);
  p.close();
});

test('a closed pane hands nothing more to its widget and owes no credit', async () => {
  const p = await booted();
  await p.run('split:row');
  const term = p.terms[1];
  const onData = p.channels[2];
  const writes = watchWrites(term);
  const chunk = new p.window.Uint8Array(64 * 1024).fill(0x61);
  let credited = 0;
  for (let i = 0; i < 12; i++) onData.onmessage(chunk, () => { credited++; });
  assert.equal(writes.length, 1, 'the first goes at once, the rest wait for the lump');
  assert.equal(credited, HIGH / CHUNK);
  await p.run('closePane');
  assert.equal(credited, 12);
  await p.clock.tick(500);
  onData.onmessage(chunk, () => { credited++; });
  await p.clock.tick(500);
  assert.equal(credited, 13);
  assert.equal(writes.length, 1);
  assert.deepEqual(p.errors, []);
  p.close();
});

test('splits: the fit rule at 41 and 42 columns, and the refusal names the other way', async () => {
  const p = await booted();
  const cases = [
    [41, 24, 'split:row', false, 'Too narrow to split side by side. Try splitting down (Ctrl+Shift+Alt+D) or + terminal.'],
    [42, 24, 'split:row', true],
    [80, 11, 'split:col', false, 'Too short to split down. Try splitting right (Ctrl+Shift+D) or + terminal.'],
    [80, 12, 'split:col', true],
  ];
  for (const [cols, rows, id, ok, text] of cases) {
    const term = p.terms[p.terms.length - 1];
    term.resize(cols, rows);
    const before = p.panes().length;
    await p.run(id);
    assert.equal(p.panes().length, before + (ok ? 1 : 0), `${cols}x${rows} ${id}`);
    if (!ok) assert.equal(p.toast(), text);
  }
  p.close();
});

test('adding a terminal tiles by shape, and says when there is no room', async () => {
  for (const [host, dir] of [[{ width: 800, height: 400 }, 'row'], [{ width: 500, height: 400 }, 'col']]) {
    const p = await booted({ host });
    await p.run('newTerminal');
    const split = p.document.querySelector('#workspace > .split');
    assert.ok(split && split.classList.contains(dir), `${host.width}x${host.height}`);
    assert.equal(p.document.getElementById('workspace').classList.contains('multi'), true);
    p.close();
  }
  const p = await booted();
  p.terms[0].resize(30, 8);
  await p.run('newTerminal');
  assert.equal(p.panes().length, 1);
  assert.equal(p.toast(), 'No room for another terminal here. Make the window bigger, hide the sidebar (Ctrl+Shift+B), ' +
    'use smaller text (Ctrl+-) or start a new session (Ctrl+Shift+T).');
  p.close();
});

test('closing the focused pane of three focuses the first leaf of its sibling; zoom needs two', async () => {
  const p = await booted();
  await p.run('zoomPane');
  assert.equal(p.document.querySelector('.pane-badge:not([hidden])'), null, 'one pane never zooms');
  await p.run('split:row');   // 1 | 2
  p.terms[0].focus();
  await p.run('split:col');   // (1 / 3) | 2, focus on 3
  const [one, three, two] = p.panes();
  assert.equal(three.classList.contains('focused'), true);
  await p.run('zoomPane');
  assert.deepEqual(p.panes(), [three]);
  assert.equal(three.querySelector('.pane-badge').hidden, false);
  await p.run('closePane');   // nothing runs in it: no question
  assert.deepEqual(p.panes(), [one, two]);
  assert.equal(one.classList.contains('focused'), true);
  assert.deepEqual(p.invoked('pty_kill').map((c) => c.args.id), [3]);
  p.close();
});

// Types where the keyboard is, as a person would: into the widget whose text area has the focus.
function typed(p, text) {
  const term = p.terms.find((t) => t.textarea && t.textarea === p.document.activeElement);
  assert.ok(term, `some terminal has the keyboard to type ${JSON.stringify(text)}`);
  term.input(text, true);
  return term;
}

test('a new pane takes the keyboard at once; keys typed before its shell runs reach it in order', async () => {
  for (const id of ['split:row', 'split:col', 'newTerminal']) {
    let folder;
    let spawned;
    let spawns = 0;
    const p = await booted({ handlers: {
      pty_spawn: () => (++spawns === 1 ? 1 : new Promise((resolve) => { spawned = resolve; })),
      pty_info: () => new Promise((resolve) => { folder = resolve; }),
    } });
    const first = typed(p, 'x');
    // Asked for, and typed at once: the old pane's folder is still being asked for.
    p.window.OTCommands.run(id);
    await settle();
    assert.equal(typed(p, 'e'), first, `${id}: the old pane keeps the keyboard until the split`);
    folder({ process: 'bash', cwd: null });
    await settle();
    const fresh = p.terms[1];
    assert.equal(p.document.activeElement, fresh.textarea, `${id}: the new pane took the keyboard`);
    typed(p, 'ch');
    await p.clock.tick(200);
    typed(p, 'o\r');
    spawned(2);
    await settle();
    // Written before the shell's line editor has the terminal, the keys would be echoed twice:
    // they and the keys after them wait for its prompt to come and go quiet.
    typed(p, '!');
    await settle();
    assert.deepEqual(p.invoked('pty_write').map((c) => c.args), [{ id: 1, data: 'x' }], `${id}: held until the prompt`);
    p.channels[2].onmessage('\x1b[?2004h', () => {});
    await p.clock.tick(30);
    p.channels[2].onmessage('$ ', () => {});
    await p.clock.tick(30);
    assert.equal(p.invoked('pty_write').length, 1, `${id}: the prompt is still coming`);
    await p.clock.tick(100);
    typed(p, '?');
    await settle();
    assert.deepEqual(p.invoked('pty_write').map((c) => c.args),
      [{ id: 1, data: 'x' }, { id: 2, data: 'echo\r!' }, { id: 2, data: '?' }], id);
    p.close();
  }
});

test('keys typed before a shell that never prints are written to it after a while', async () => {
  let spawned;
  let spawns = 0;
  const p = await booted({ handlers: {
    pty_spawn: () => (++spawns === 1 ? 1 : new Promise((resolve) => { spawned = resolve; })),
  } });
  await p.run('split:row');
  typed(p, 'ls\r');
  spawned(2);
  await settle();
  await p.clock.tick(4000);
  assert.deepEqual(p.invoked('pty_write').map((c) => c.args), []);
  await p.clock.tick(1500);
  assert.deepEqual(p.invoked('pty_write').map((c) => c.args), [{ id: 2, data: 'ls\r' }]);
  p.close();
});

// A split of a booted window whose shell is the one shell_info names, with text typed into it
// before its shell's start is answered.
async function splitTypedEarly(integrated, text) {
  let spawned;
  let spawns = 0;
  const p = await booted({ handlers: {
    shell_info: () => ({ current: '/bin/bash', integrated }),
    pty_spawn: () => (++spawns === 1 ? 1 : new Promise((resolve) => { spawned = resolve; })),
  } });
  await p.run('split:row');
  typed(p, text);
  spawned(2);
  await settle();
  return p;
}

// Start-up files may print and then go quiet for a long while (a slow mount, an agent asking for
// a passphrase) before the line editor runs; keys written then reach whatever reads the terminal.
test('keys typed before an integrated shell prompts wait for its first prompt mark, not a quiet spell', async () => {
  for (const marks of [true, false]) {
    const p = await splitTypedEarly(marks, 'echo typed-at-once\r');
    p.channels[2].onmessage(bytes(p, 'Welcome to this machine\r\n'), () => {});
    await p.clock.tick(2000);
    const writes = () => p.invoked('pty_write').map((c) => c.args);
    if (!marks) {
      assert.deepEqual(writes(), [{ id: 2, data: 'echo typed-at-once\r' }], 'a shell without marks: after its output went quiet');
      p.close();
      continue;
    }
    assert.deepEqual(writes(), [], 'written in the quiet spell before the prompt');
    p.channels[2].onmessage(bytes(p, '\x1b]133;A\x07'), () => {});
    await p.clock.tick(20);
    p.channels[2].onmessage(bytes(p, 'root@host:~# '), () => {});
    await p.clock.tick(20);
    assert.deepEqual(writes(), [], 'written before the prompt after the mark went quiet');
    await p.clock.tick(200);
    assert.deepEqual(writes(), [{ id: 2, data: 'echo typed-at-once\r' }]);
    p.close();
  }

  // Marks that never come (start-up files that replaced the hooks): the keys go after a while.
  const p = await splitTypedEarly(true, 'ls\r');
  p.channels[2].onmessage(bytes(p, '$ '), () => {});
  await p.clock.tick(9000);
  assert.deepEqual(p.invoked('pty_write').map((c) => c.args), []);
  await p.clock.tick(1500);
  assert.deepEqual(p.invoked('pty_write').map((c) => c.args), [{ id: 2, data: 'ls\r' }]);
  p.close();
});

// A press outside a panel closes it and leaves the keyboard nowhere for a moment; the next key
// is handed to the pane by the shell. The keyboard must not move while that key is handled, or
// its character is typed a second time by the widget it lands in.
test('a key typed while the keyboard is nowhere reaches the focused pane once', async () => {
  let stray = null;
  const p = await booted({ init: (w) => { w.otShell.keys = { onStrayKey: (cb) => { stray = cb; } }; } });
  assert.ok(stray, 'the page takes stray keys');
  const term = p.terms.find((t) => t.textarea && t.textarea === p.document.activeElement);
  assert.ok(term);
  for (let i = 0; i < 5 && p.document.activeElement !== p.document.body; i++) p.document.activeElement.blur();
  assert.equal(p.document.activeElement, p.document.body);
  stray({ key: 'e', code: 'KeyE', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false });
  assert.equal(p.document.activeElement, p.document.body, 'the keyboard moved while its key was handled');
  await p.clock.tick(10);
  assert.equal(p.document.activeElement, term.textarea);
  assert.deepEqual(p.invoked('pty_write').map((c) => c.args), [{ id: 1, data: 'e' }]);
  p.close();
});

test('an early Ctrl+C reaches the command typed before it, once that command holds the terminal', async () => {
  const cases = [
    // typed, what the foreground polls answer in turn, the writes expected
    ['sleep 30\r\x03echo x\r', [[], [], ['sleep']], ['sleep 30\r', '\x03echo x\r'], 3],
    ['some words\x03ls\r', [], ['some words', '\x03ls\r'], 0],
    // A command that ends at once never shows in the foreground: the rest goes after the bound.
    ['true\r\x03pwd\r', null, ['true\r', '\x03pwd\r'], 'bound'],
  ];
  for (const [keys, answers, writes, polls] of cases) {
    let spawned;
    let spawns = 0;
    const asked = [];
    const p = await booted({ handlers: {
      pty_spawn: () => (++spawns === 1 ? 1 : new Promise((resolve) => { spawned = resolve; })),
      pty_busy: (args) => {
        asked.push(args.ids);
        return answers ? (answers[asked.length - 1] || []) : [];
      },
    } });
    await p.run('split:row');
    typed(p, keys);
    spawned(2);
    await settle();
    p.channels[2].onmessage('$ ', () => {});
    await p.clock.tick(100);
    const written = () => p.invoked('pty_write').map((c) => c.args.data);
    if (polls === 'bound') {
      assert.deepEqual(written(), writes.slice(0, 1), `${JSON.stringify(keys)}: the signal waits`);
      for (let i = 0; i < 250 && written().length < 2; i++) await p.clock.tick(25);
      assert.ok(asked.length > 10, `${JSON.stringify(keys)}: the foreground was asked while waiting`);
    } else {
      for (let i = 0; i < 20; i++) await p.clock.tick(25);
      assert.equal(asked.length, polls, `${JSON.stringify(keys)}: foreground polls ${JSON.stringify(written())}`);
      assert.ok(asked.every((ids) => ids.length === 1 && ids[0] === 2));
    }
    assert.deepEqual(written(), writes, JSON.stringify(keys));
    p.close();
  }
});

test('a Ctrl+C typed soon after the first line a new shell gets waits for that command too', async () => {
  const cases = [
    // pause between the line and the signal key (ms), foreground answers, writes, foreground polls
    [300, [[], ['sleep']], ['sleep 30\r', '\x03echo x\r'], 2],
    // All in one: the keys kept while the page started reach the pane together.
    [0, [[], ['sleep']], ['sleep 30\r', '\x03echo x\r'], 2],
    [1500, [], ['sleep 30\r', '\x03echo x\r'], 0],
  ];
  for (const [pause, answers, writes, polls] of cases) {
    let spawned;
    let spawns = 0;
    const asked = [];
    const p = await booted({ handlers: {
      pty_spawn: () => (++spawns === 1 ? 1 : new Promise((resolve) => { spawned = resolve; })),
      pty_busy: () => answers[asked.push(1) - 1] || [],
    } });
    await p.run('split:row');
    spawned(2);
    await settle();
    if (pause) {
      typed(p, 'sleep 30\r');
      await p.clock.tick(pause);
      typed(p, '\x03');
      typed(p, 'echo x\r');
    } else {
      typed(p, 'sleep 30\r\x03echo x\r');
    }
    const written = () => p.invoked('pty_write').filter((c) => c.args.id === 2).map((c) => c.args.data);
    if (polls) assert.deepEqual(written(), writes.slice(0, 1), `after ${pause} ms: the signal waits`);
    for (let i = 0; i < 10; i++) await p.clock.tick(25);
    assert.equal(asked.length, polls, `after ${pause} ms: foreground polls`);
    assert.deepEqual(written().join(''), writes.join(''), `after ${pause} ms`);
    p.close();
  }
});

// The engine fixes a key event's target before its listeners run, and a split may finish in
// between: the old pane's text area then gets the key-up of the split's own D (Super already
// up, so no modifier) or a key typed at once, after the new pane took the keyboard. xterm.js
// takes the focus back on such a key-up unless it is stopped.
test('key events still aimed at the old pane once a split is made leave the keyboard with the new pane', async () => {
  let spawned;
  let spawns = 0;
  const p = await booted({ handlers: {
    pty_spawn: () => (++spawns === 1 ? 1 : new Promise((resolve) => { spawned = resolve; })),
  } });
  const [old] = p.terms;
  typed(p, 'x');
  await p.run('split:row');
  const fresh = p.terms[1];
  assert.equal(p.document.activeElement, fresh.textarea);
  const late = (type, key, keyCode) => old.textarea.dispatchEvent(
    new p.window.KeyboardEvent(type, { key, keyCode, bubbles: true, cancelable: true }));
  late('keyup', 'd', 68);
  late('keydown', 'Enter', 13);
  late('keyup', 'Enter', 13);
  await p.clock.tick(200);
  assert.equal(p.document.activeElement, fresh.textarea, 'the new pane kept the keyboard');
  assert.deepEqual(p.panes().map((el) => el.classList.contains('focused')), [false, true]);
  typed(p, 'ls');
  spawned(2);
  await settle();
  p.channels[2].onmessage('$ ', () => {});
  await p.clock.tick(100);
  assert.deepEqual(p.writes(), [{ id: 1, data: 'x' }, { id: 2, data: '\rls' }]);
  old.focus();
  assert.deepEqual(p.panes().map((el) => el.classList.contains('focused')), [true, false], 'focusing the old pane still takes it');
  p.close();
});

test('focus returns to the focused pane at once after a close, a zoom and a session switch', async () => {
  const p = await booted();
  await p.run('split:row');
  for (const id of ['zoomPane', 'zoomPane', 'closePane', 'newTab', 'gotoTab:0']) {
    p.window.OTCommands.run(id);
    await settle();
    const focused = p.document.querySelector('#workspace .pane.focused');
    assert.ok(focused && focused.contains(p.document.activeElement) &&
      p.document.activeElement.tagName === 'TEXTAREA', id);
  }
  p.close();
});

test('a terminal title of 10 MB is cut where it enters the page, never inside a character', async () => {
  const p = await booted();
  const huge = 'a' + '\u{1F600}'.repeat(4900000);
  let done = false;
  p.terms[0].write(`\x1b]2;${huge}\x07`, () => { done = true; });
  for (let i = 0; i < 2000 && !done; i++) await p.clock.tick(20);
  assert.ok(done, 'the widget parsed the title');
  await p.clock.tick(1600);
  const title = p.document.getElementById('title-center').textContent;
  assert.ok(title.length > 200 && title.length <= 256, `title of ${title.length} code units`);
  assert.ok(/^a(\u{1F600})+$/u.test(title), 'whole characters only');
  assert.ok(p.document.title.length < 300);
  assert.ok(p.terms[0].textarea.getAttribute('aria-label').length < 300);
  p.close();
});

test('busy questions name what runs, and nothing is ended on Cancel', async () => {
  const p = await booted({ handlers: { pty_busy: () => ['vim'] } });
  await p.run('split:row');
  await p.run('closePane');
  const { document } = p;
  assert.equal(document.getElementById('confirm-title').textContent, 'Close this pane?');
  assert.equal(document.getElementById('confirm-body').textContent, 'vim is still running. Closing the pane will end it.');
  assert.equal(document.getElementById('confirm-ok').textContent, 'Close Pane');
  document.getElementById('confirm-cancel').click();
  await p.clock.tick(100);
  assert.equal(p.panes().length, 2);
  assert.equal(p.invoked('pty_kill').length, 0);

  await p.run('closeTab');
  assert.equal(document.getElementById('confirm-title').textContent, 'Close this session?');
  assert.equal(document.getElementById('confirm-body').textContent, 'vim is still running. Closing the session will end it.');
  document.getElementById('confirm-ok').click();
  await p.clock.tick(100);
  assert.deepEqual(p.invoked('pty_kill').map((c) => c.args.id).sort(), [1, 2]);
  assert.equal(document.querySelector('.empty-state h2').textContent, 'No sessions open');
  assert.equal(document.title, 'Ombrel Terminal');
  p.close();
});

test('a shell that fails to start says so in the pane and in a toast, and its window shows', async () => {
  const p = await booted({ handlers: { pty_spawn: () => Promise.reject('no shell') } });
  await parsed(p, p.terms[0]);
  assert.equal(p.terms[0].buffer.active.getLine(0).translateToString(true), "Couldn't start this terminal: no shell");
  assert.equal(p.toast(), "Couldn't start the terminal: no shell");
  assert.ok(p.windowOps.includes('drawn'), 'the window shows the failure without waiting for output');
  p.close();
});

test('a pane closed while its shell starts kills the shell that arrives', async () => {
  let answer;
  const p = page({ handlers: { pty_spawn: () => new Promise((resolve) => { answer = resolve; }) } });
  await p.clock.tick(300);
  p.document.querySelector('.pane .pane-btn.close').click();
  await p.clock.tick(100);
  answer(7);
  await settle();
  assert.deepEqual(p.invoked('pty_kill').map((c) => c.args), [{ id: 7 }]);
  assert.equal(p.document.querySelector('.empty-state h2').textContent, 'No terminals in this session');
  p.close();
});

test('titles and folders follow pty_info every 1.5 s, the home folder shown as ~', async () => {
  const p = await booted({ handlers: { pty_info: () => ({ process: 'vim', cwd: '/home/u/src/proj' }) } });
  await p.clock.tick(1600);
  const { document } = p;
  assert.equal(document.getElementById('title-center').textContent, 'vim · proj');
  assert.equal(document.title, 'vim · proj — Ombrel Terminal');
  assert.equal(document.getElementById('chip-shell-text').textContent, 'vim · 1 shell');
  assert.equal(document.getElementById('status-cwd').textContent, '~/src/proj');
  assert.equal(p.terms[0].textarea.getAttribute('aria-label'), 'vim in proj');
  // A split starts in the folder the shell is in now.
  await p.run('split:row');
  assert.equal(p.invoked('pty_spawn')[1].args.cwd, '/home/u/src/proj');
  p.close();
});

test('a refresh that learns nothing new does no work; a new folder is shown and saved', async () => {
  let answer = { process: 'vim', cwd: '/home/u/src/proj' };
  const p = await booted({ handlers: { pty_info: () => answer } });
  await p.clock.tick(1600);
  const centre = p.document.getElementById('title-center');
  assert.equal(centre.textContent, 'vim · proj');
  const saves = p.invoked('session_save').length;
  // A text only a render would put back: the unchanged refreshes leave it.
  centre.textContent = 'left alone';
  await p.clock.tick(4500);
  assert.equal(centre.textContent, 'left alone');
  assert.equal(p.invoked('session_save').length, saves);
  answer = { process: 'vim', cwd: '/home/u/src/other' };
  await p.clock.tick(1800);
  assert.equal(centre.textContent, 'vim · other');
  assert.equal(p.invoked('session_save').length, saves + 1);
  assert.match(JSON.stringify(p.invoked('session_save').at(-1).args), /\/home\/u\/src\/other/);
  p.close();
});

test('sessions: new, cycle and go to, wrapping; the quit question over every terminal', async () => {
  const p = await booted({ handlers: { pty_busy_all: () => ['top', 'less'] } });
  await p.run('newTab');
  await p.run('newTab');
  const current = () => String([...p.document.querySelectorAll('#tablist > li.tab')]
    .findIndex((li) => li.getAttribute('aria-current') === 'true') + 1);
  assert.equal(current(), '3');
  await p.run('cycleTab:1');
  assert.equal(current(), '1');
  await p.run('cycleTab:-1');
  assert.equal(current(), '3');
  await p.run('gotoTab:1');
  assert.equal(current(), '2');
  await p.run('gotoTab:8');
  assert.equal(current(), '3');
  await p.emit('cmd', 'confirmQuit');
  await p.clock.tick(50);
  assert.equal(p.document.getElementById('confirm-body').textContent,
    '2 programs are still running. Quitting will end them. Your windows and tabs will be back next time.');
  p.close();
});
