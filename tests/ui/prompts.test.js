// Prompt marks on the real xterm.js parser and buffer (no renderer): which OSC 133 marks count,
// where the view goes from prompt to prompt, the cap and the scrollback's trimming, and the
// self-test walked against a scripted shell.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { UI_DIR } = require('./page');
const { JSDOM, VirtualConsole } = require(path.join(UI_DIR, 'node_modules', 'jsdom'));

const XTERM = fs.readFileSync(path.join(UI_DIR, 'node_modules', '@xterm', 'xterm', 'lib', 'xterm.js'), 'utf8');
const PROMPTS = fs.readFileSync(path.join(UI_DIR, 'prompts.js'), 'utf8');

const PROMPT = '\x1b]133;A\x07';
const ALT_ON = '\x1b[?1049h';
const ALT_OFF = '\x1b[?1049l';

// A window with xterm.js and prompts.js loaded. xterm.js probes for a canvas at load, which
// jsdom lacks; nothing here draws, so that one complaint is dropped.
function page() {
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => {
    if (!/Not implemented: HTMLCanvasElement/.test(e.message)) console.error(e);
  });
  const dom = new JSDOM('<!doctype html><body></body>', { runScripts: 'outside-only', virtualConsole });
  dom.window.eval(XTERM + '\n//# sourceURL=xterm.js');
  dom.window.eval(PROMPTS + '\n//# sourceURL=prompts.js');
  return dom.window;
}

function terminal(options = {}, attach = true) {
  const window = page();
  // The proposed API only lets tests count the widget's markers.
  const term = new window.Terminal({ rows: 10, cols: 40, scrollback: 1000, allowProposedApi: true, ...options });
  if (attach) window.OTPrompts.attach(term);
  return { window, term, P: window.OTPrompts };
}

// Resolves once xterm.js has parsed data (its writes are asynchronous).
function write(term, data) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('write not parsed within 5 s')), 5000);
    term.write(data, () => { clearTimeout(timer); resolve(); });
  });
}

const lines = (n, tag = 'out') => Array.from({ length: n }, (_, i) => `${tag} ${i}\r\n`).join('');
const view = (term) => term.buffer.active.viewportY;

test('only OSC 133 A marks a prompt, at the cursor line', async (t) => {
  const cases = [
    ['\x1b]133;A\x07', true],
    ['\x1b]133;A\x1b\\', true],                 // ended by ST instead of BEL
    ['\x1b]133;A;cl=m;aid=7\x07', true],
    ['\x1b]133;B\x07', false],
    ['\x1b]133;C\x07', false],
    ['\x1b]133;D;0\x07', false],
    ['\x1b]133;P;k=i\x07', false],
    ['\x1b]133;AB\x07', false],
    ['\x1b]133;\x07', false],
    ['\x1b]7;file:///tmp\x07', false],
  ];
  for (const [seq, marks] of cases) {
    await t.test(JSON.stringify(seq), async () => {
      const { term, P } = terminal();
      await write(term, lines(3) + 'x' + seq + '$ ');
      assert.deepEqual([...P.lines(term)], marks ? [3] : []);
    });
  }
});

test('a prompt marked twice on one line keeps one mark; the next line gets its own', async () => {
  const { term, P } = terminal();
  await write(term, `${PROMPT}$ \r${PROMPT}$ `);
  assert.deepEqual([...P.lines(term)], [0]);
  await write(term, `ls\r\n${PROMPT}$ `);
  assert.deepEqual([...P.lines(term)], [0, 1]);
  assert.equal(term.markers.length, 2);
});

test('a full-screen program leaves no marks and the view stays put while it shows', async () => {
  const { term, P } = terminal({ rows: 5 });
  await write(term, `${PROMPT}$ vim\r\n` + lines(20));
  term.scrollToLine(3);
  await write(term, ALT_ON + `${PROMPT}$ \r\n${PROMPT}$ `);
  assert.equal(term.buffer.active.type, 'alternate');
  assert.equal(P.jump(term, -1), false);
  assert.equal(P.jump(term, 1), false);
  assert.deepEqual([...P.lines(term)], [0]);
  await write(term, ALT_OFF);
  assert.equal(P.jump(term, -1), true);
  assert.equal(view(term), 0);
  assert.equal(P.jump(null, -1), false);
});

test('jumping walks the prompts and runs out at the top and the bottom', async () => {
  // Prompts at lines 5, 20 and 35; the last screen (rows 10) starts at 30, so the mark at 35
  // can never be the top line.
  const { term, P } = terminal();
  await write(term, lines(5, 'motd') + `${PROMPT}$ a\r\n` + lines(14) + `${PROMPT}$ b\r\n` + lines(14)
    + `${PROMPT}$ c\r\n` + lines(3));
  assert.deepEqual([...P.lines(term)], [5, 20, 35]);
  const buffer = term.buffer.active;
  assert.equal(buffer.baseY, 30);
  const steps = [
    [-1, 20], [-1, 5], [-1, 0], [-1, 0],  // back past the first prompt: the top
    [1, 5], [1, 20], [1, 30], [1, 30],    // forward past the last reachable one: the bottom
    [-1, 20], [0, 20],
  ];
  for (const [direction, top] of steps) {
    assert.equal(P.jump(term, direction), true);
    assert.equal(view(term), top, `after jump ${direction}`);
  }
  // Between two prompts, back goes to the one above, forward to the one below.
  term.scrollToLine(12);
  P.jump(term, -1);
  assert.equal(view(term), 5);
  term.scrollToLine(12);
  P.jump(term, 1);
  assert.equal(view(term), 20);
});

test('a terminal without marks jumps to the top and the bottom', async () => {
  const { term, P } = terminal({}, false);
  await write(term, lines(30));
  assert.equal(P.jump(term, -1), true);
  assert.equal(view(term), 0);
  assert.equal(P.jump(term, 1), true);
  assert.equal(view(term), term.buffer.active.baseY);
  assert.deepEqual([...P.lines(term)], []);
});

test('the 5,001st prompt drops the first mark', async () => {
  const { term, P } = terminal({ scrollback: 6000 });
  await write(term, `${PROMPT}$ x\r\n`.repeat(5000));
  assert.equal(P.lines(term).length, 5000);
  await write(term, `${PROMPT}$ `);
  const at = P.lines(term);
  assert.equal(at.length, 5000);
  assert.equal(at[0], 1);
  assert.equal(at[at.length - 1], 5000);
  // The dropped one is disposed, not just forgotten.
  assert.equal(term.markers.length, 5000);
});

test('marks whose lines left the scrollback are forgotten and the rest follow their lines', async () => {
  const { term, P } = terminal({ rows: 5, scrollback: 5 });
  await write(term, `${PROMPT}$ a\r\n` + lines(3) + `${PROMPT}$ b\r\n` + lines(3));
  assert.deepEqual([...P.lines(term)], [0, 4]);
  // The buffer holds 10 lines (5 rows, 5 of scrollback); the cursor is on line 8.
  await write(term, lines(1));
  assert.deepEqual([...P.lines(term)], [0, 4]);
  await write(term, lines(1)); // the first line leaves
  assert.deepEqual([...P.lines(term)], [3]);
  await write(term, lines(3));
  assert.deepEqual([...P.lines(term)], [0]);
  await write(term, lines(1));
  assert.deepEqual([...P.lines(term)], []);
  P.jump(term, -1);
  assert.equal(view(term), 0);
});

test('other readers of OSC 133 still see every mark', async () => {
  const { term, P } = terminal({}, false);
  const seen = [];
  term.parser.registerOscHandler(133, (data) => { seen.push(data); return true; });
  // Registered after the other reader, so it is asked first.
  P.attach(term);
  await write(term, `${PROMPT}$ ls\r\n\x1b]133;C\x07x\r\n\x1b]133;D;0\x07${PROMPT}`);
  assert.deepEqual(seen, ['A', 'C', 'D;0', 'A']);
  assert.deepEqual([...P.lines(term)], [0, 2]);
});

// A shell stand-in for the self-test: echoes what is typed, runs `seq -f '<fmt>' 1 <n>`, and
// prints an OSC 133 A before each prompt, as the integration does.
function scriptedShell(window, { rows, prompt }) {
  const term = new window.Terminal({ rows, cols: 80, scrollback: 1000 });
  let line = '';
  const showPrompt = () => term.write(PROMPT + prompt);
  const run = (cmd) => {
    const m = /^seq -f '(\S+) %g' 1 (\d+)$/.exec(cmd);
    let out = '\r\n';
    if (m) for (let i = 1; i <= Number(m[2]); i++) out += `${m[1]} ${i}\r\n`;
    term.write(out + '\x1b]133;D;0\x07');
    showPrompt();
  };
  const type = async (text) => {
    for (const ch of text) {
      if (ch === '\r') { run(line); line = ''; } else { line += ch; term.write(ch); }
    }
  };
  return {
    open: async () => {
      window.OTPrompts.attach(term);
      setTimeout(showPrompt, 30);
      return { term, type };
    },
  };
}

test('the self-test passes against a working shell', async (t) => {
  const shells = [
    { name: 'one-line prompt', rows: 24, prompt: '$ ' },
    { name: 'two-line prompt, tall window', rows: 70, prompt: 'me@host ~/src\r\n> ' },
  ];
  for (const shell of shells) {
    await t.test(shell.name, async () => {
      const window = page();
      const result = await window.OTPrompts.smoke(scriptedShell(window, shell));
      assert.equal(result.ok, true, JSON.stringify(result));
      assert.equal(result.marks, 4);
      for (const check of ['newMarks', 'back1', 'back2', 'back3', 'forward', 'bottom']) {
        assert.equal(result.checks[check], true, check);
      }
    });
  }
});

test('the self-test fails when the view lands beside the prompt', async () => {
  const window = page();
  const shell = scriptedShell(window, { rows: 24, prompt: '$ ' });
  const result = await window.OTPrompts.smoke({
    open: async () => {
      const session = await shell.open();
      // Every scroll to a line stops three lines above it, among the previous command's output.
      const term = session.term;
      const scroll = term.scrollToLine.bind(term);
      term.scrollToLine = (n) => scroll(Math.max(0, n - 3));
      return session;
    },
  });
  assert.equal(result.ok, false);
  assert.equal(result.checks.newMarks, true);
  assert.equal(result.checks.back1, false);
});

test('the self-test reports a missing terminal instead of throwing', async () => {
  const window = page();
  for (const ctx of [undefined, {}, { open: async () => ({}) }]) {
    const result = await window.OTPrompts.smoke(ctx);
    assert.equal(result.ok, false);
    assert.match(result.error, /terminal/);
  }
});
