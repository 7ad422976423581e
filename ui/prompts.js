// Prompt marks: where each shell prompt began in a terminal's buffer, so that Scroll to Previous
// Prompt and Scroll to Next Prompt can move the view from prompt to prompt. Prompts are found by
// the standard OSC 133 A mark, which our shell integration prints and other set-ups print by
// themselves. The marks only move the view; the command log keeps its own records.
(function () {
  'use strict';

  const MAX = 5000;

  // Widget -> its markers, oldest first. Weak, so a closed pane's list goes with its widget.
  const marks = new WeakMap();

  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));

  // xterm.js disposes a marker once its line is trimmed from the scrollback; a line above the
  // buffer's start is just as gone.
  const isLive = (m) => !!m && !m.isDisposed && m.line >= 0;

  function liveMarks(term) {
    const list = marks.get(term);
    if (!list) return [];
    let keep = 0;
    for (let i = 0; i < list.length; i++) if (isLive(list[i])) list[keep++] = list[i];
    list.length = keep;
    return list;
  }

  function onPromptMark(term, data) {
    if (data !== 'A' && !String(data).startsWith('A;')) return;
    const buffer = term.buffer.active;
    // A full-screen program's screen is thrown away when it ends: nothing there to come back to.
    if (buffer.type !== 'normal') return;
    const line = buffer.baseY + buffer.cursorY;
    const list = liveMarks(term);
    // The shell's own mark and our integration's can both arrive for one prompt.
    if (list.length && list[list.length - 1].line === line) return;
    const marker = term.registerMarker(0);
    if (!marker) return;
    list.push(marker);
    while (list.length > MAX) list.shift().dispose();
  }

  function attach(term) {
    if (!term || marks.has(term)) return;
    marks.set(term, []);
    term.parser.registerOscHandler(133, (data) => {
      try {
        onPromptMark(term, data);
      } catch (e) {
        // A mark that can't be placed must never break the terminal's output.
      }
      // Never claimed, so any other reader of OSC 133 still sees it.
      return false;
    });
  }

  function lines(term) {
    return liveMarks(term).map((m) => m.line);
  }

  function jump(term, direction) {
    if (!term || !term.buffer || term.buffer.active.type !== 'normal') return false;
    const buffer = term.buffer.active;
    const top = buffer.viewportY;
    const at = lines(term);
    if (direction < 0) {
      let target = -1;
      for (const line of at) if (line < top) target = line;
      if (target >= 0) term.scrollToLine(target);
      else term.scrollToTop();
    } else if (direction > 0) {
      const target = at.find((line) => line > top);
      // A mark on the last screen can't become the top line: the bottom is where it shows.
      if (target === undefined || target > buffer.baseY) term.scrollToBottom();
      else term.scrollToLine(target);
    }
    return true;
  }

  // ---- Self-test ----

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Polls until test() holds or ms pass; answers whether it held.
  async function waitFor(test, ms) {
    const end = Date.now() + ms;
    for (;;) {
      if (test()) return true;
      if (Date.now() >= end) return false;
      await sleep(50);
    }
  }

  function withTimeout(promise, ms, message) {
    let timer;
    const limit = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
    return Promise.race([Promise.resolve(promise), limit]).finally(() => clearTimeout(timer));
  }

  const lineText = (term, n) => {
    const line = term.buffer.active.getLine(n);
    return line ? line.translateToString(true) : '';
  };

  // Whether one of the last `within` lines of the buffer reads `text`.
  function hasLine(term, text, within) {
    const buffer = term.buffer.active;
    const stop = Math.max(0, buffer.length - within);
    for (let n = buffer.length - 1; n >= stop; n--) if (lineText(term, n).trim() === text) return true;
    return false;
  }

  // Whether the command line carrying `needle` is within the two lines below the view's top
  // (a prompt may be several lines tall, and the mark is at its first line).
  function commandAtTop(term, needle) {
    const top = term.buffer.active.viewportY;
    for (let n = top; n <= top + 2; n++) if (lineText(term, n).includes(needle)) return true;
    return false;
  }

  // ctx.open() gives a fresh, attached terminal whose shell runs: { term, type(text) }.
  // Three commands fill the buffer, then the view walks their prompts back and forth.
  async function smoke(ctx) {
    const checks = {};
    const result = { ok: false, marks: 0, checks };
    try {
      if (!ctx || typeof ctx.open !== 'function') throw new Error('no terminal to test in');
      const session = await withTimeout(ctx.open(), 30000, 'the test terminal did not open');
      const term = session && session.term;
      if (!term || typeof session.type !== 'function') throw new Error('the test terminal has no widget or input');
      const type = (text) => withTimeout(session.type(text), 5000, 'typing into the test terminal timed out');

      checks.attached = marks.has(term);
      checks.firstPrompt = await waitFor(() => lines(term).length > 0, 30000);
      const before = lines(term).length;

      // Each command prints more lines than the screen holds, so that each prompt ends up above
      // the next one's screen. Output lines read "<tag> <n>"; only the echoed command line holds
      // "<tag> %g", which tells them apart.
      const count = Math.max(60, (term.rows || 0) + 10);
      const tags = ['otpm1', 'otpm2', 'otpm3'];
      let ran = 0;
      for (const tag of tags) {
        const marked = lines(term).length;
        await type(`seq -f '${tag} %g' 1 ${count}\r`);
        const done = await waitFor(() => hasLine(term, `${tag} ${count}`, term.rows + count) && lines(term).length > marked, 30000);
        if (done) ran++;
      }
      checks.commandsRan = ran === tags.length;
      checks.newMarks = lines(term).length - before >= tags.length;

      term.scrollToBottom();
      for (let i = tags.length - 1; i >= 0; i--) {
        checks['back' + (tags.length - i)] = jump(term, -1) && commandAtTop(term, `${tags[i]} %g`);
      }
      checks.forward = jump(term, 1) && commandAtTop(term, `${tags[1]} %g`);
      for (let i = 0; i < 3; i++) jump(term, 1);
      const buffer = term.buffer.active;
      checks.bottom = buffer.viewportY === buffer.baseY;

      result.marks = lines(term).length;
    } catch (e) {
      result.error = messageOf(e);
    }
    result.ok = !result.error && Object.keys(checks).length > 0 && Object.values(checks).every((v) => v === true);
    return result;
  }

  window.OTPrompts = { attach, jump, lines, smoke };
})();
