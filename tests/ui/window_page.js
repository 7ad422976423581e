// The whole window page over real xterm.js widgets for the page tests of the window: the core
// answered by handlers, and element rectangles the test sets, since jsdom lays nothing out.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { loadPage, XTERM_FILES } = require('./page');

const { servedTable } = require('./page');

const TABLE = servedTable();

// rect(el) answers an element's rectangle {left, top, width, height}, or undefined for jsdom's
// own zeros; terminal hosts are host's size (read at each call, so a test may change it) unless it
// says otherwise. Every widget is kept in p.terms in the order made, each resize in p.resizes as
// [widget index, cols, rows], and what the page logs as an error in p.errors. `after` names page
// files loaded after app.js, as index.html loads them; init(window) adds globals before any file
// runs, as the shell's window scripts do.
function windowPage({ handlers = {}, rect = () => undefined, clipboard = { text: '' },
  host = { width: 800, height: 400 }, storage, desktop, after = [], init } = {}) {
  const terms = [];
  const resizes = [];
  const errors = [];
  let nextId = 0;
  const p = loadPage({
    files: [...XTERM_FILES, (window) => {
      const Real = window.Terminal;
      window.Terminal = class extends Real {
        constructor(...args) { super(...args); terms.push(this); }
        resize(cols, rows) { resizes.push([terms.indexOf(this), cols, rows]); super.resize(cols, rows); }
      };
      window.console.error = (...args) => errors.push(args.map(String).join(' '));
    }, 'commands.js', 'prompts.js', 'app.js', ...after],
    storage,
    desktop,
    handlers: {
      options_get: () => ({}),
      keys_get: () => ({ table: TABLE, overrides: { bindings: {}, global: {} }, path: '', error: null, accels: {}, globalStatus: {}, globalsEnabled: false }),
      pty_spawn: () => ++nextId,
      pty_write: () => null, pty_resize: () => null, pty_kill: () => null,
      pty_info: () => ({ process: null, cwd: null }), pty_busy: () => [],
      audit_label: () => null, cmdlog_label: () => null,
      clipboard_read: () => clipboard.text,
      clipboard_write: ({ text }) => { clipboard.text = text; return null; },
      ...handlers,
    },
    before(window) {
      window.__OT_HOME__ = '/home/u';
      if (init) init(window);
      window.OTTerms = { gate: () => Promise.resolve() };
      Object.defineProperty(window.document, 'fonts', { value: { load: () => Promise.resolve([]), check: () => true, addEventListener() {} } });
      const own = window.HTMLElement.prototype.getBoundingClientRect;
      window.HTMLElement.prototype.getBoundingClientRect = function () {
        let r = this.isConnected ? rect(this) : undefined;
        if (!r && this.classList.contains('pane-term') && this.isConnected) r = { left: 0, top: 0, width: host.width, height: host.height };
        if (!r) return own.call(this);
        return { ...r, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top };
      };
    },
  });
  Object.assign(p, { terms, resizes, errors, host, clipboard });
  p.run = async (id) => { p.window.OTCommands.run(id); await p.clock.tick(200); };
  p.panes = () => [...p.document.querySelectorAll('#workspace .pane')];
  p.rows = () => [...p.document.querySelectorAll('#tablist > li.tab')];
  p.toast = () => p.document.getElementById('toast').textContent;
  p.$ = (sel) => p.document.querySelector(sel);
  p.$$ = (sel) => [...p.document.querySelectorAll(sel)];
  p.writes = () => p.invoked('pty_write').map((c) => c.args);
  // Pointer events as plain mouse events of the pointer types: jsdom has no PointerEvent.
  p.pointer = (target, type, x, y, extra = {}) => {
    const e = new p.window.MouseEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y, ...extra });
    target.dispatchEvent(e);
    return e;
  };
  return p;
}

async function booted(options) {
  const p = windowPage(options);
  await p.clock.tick(300);
  return p;
}

// xterm.js parses on timers, which run on the page's clock.
async function parsed(p, term) {
  let done = false;
  term.write('', () => { done = true; });
  for (let i = 0; i < 20 && !done; i++) await p.clock.tick(20);
  assert.ok(done, 'the widget parsed its input');
}

module.exports = { windowPage, booted, parsed };
