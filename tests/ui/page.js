// Loads page files into a jsdom window with a stand-in for the shell's script interface: invoke
// answers from a table of handlers (anything else fails as an unknown command does), events can
// be sent to the page, window operations are counted, and timers run on a clock the test moves.
'use strict';
const fs = require('fs');
const path = require('path');

const UI_DIR = process.env.OT_UI_DIR || path.join(__dirname, '..', '..', 'ui');
// Where the build puts the page files it makes; CTest names it, a plain `node --test` run
// finds the default build folder.
const PAGE_DIR = process.env.OT_PAGE_DIR || path.join(__dirname, '..', '..', 'build', 'src', 'assets', 'page');
// The command table as the core serves it on this system (its own default keys first), from the
// program that prints it, read once.
let served = null;
function servedTable() {
  if (served) return served;
  const program = process.env.OT_KEYS_TABLE_JSON ||
    path.join(__dirname, '..', '..', 'build', 'tests', 'keys', 'ot_keys_table_json');
  if (!fs.existsSync(program)) {
    throw new Error(`${program} is missing: build it first (cmake --build build --target ot_keys_table_json)`);
  }
  served = JSON.parse(require('node:child_process').execFileSync(program, { encoding: 'utf8' }));
  return served;
}
const { JSDOM } = require(path.join(UI_DIR, 'node_modules', 'jsdom'));

// Timers that fire only when the test moves the clock; Date.now follows the same clock.
function fakeClock(window) {
  let now = 1_000_000;
  let seq = 0;
  const timers = new Map();
  window.setTimeout = (fn, ms = 0, ...args) => {
    const id = ++seq;
    timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, args });
    return id;
  };
  window.clearTimeout = (id) => { timers.delete(id); };
  // An interval is a timer that schedules itself again each time it fires.
  window.setInterval = (fn, ms = 0, ...args) => {
    const id = ++seq;
    const every = Math.max(1, Number(ms) || 0);
    const fire = () => {
      timers.set(id, { at: now + every, fn: fire, args: [] });
      fn(...args);
    };
    timers.set(id, { at: now + every, fn: fire, args: [] });
    return id;
  };
  window.clearInterval = window.clearTimeout;
  const realNow = window.Date.now;
  window.Date.now = () => now;
  return {
    now: () => now,
    // Runs every timer due within ms, in time order, letting promises settle in between.
    async tick(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn(...next[1].args);
      }
      now = end;
      await settle();
    },
    restore() { window.Date.now = realNow; },
  };
}

// Lets pending promise callbacks run (several rounds, for chains of awaits).
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

// The page's vendored files are copied from node_modules at build time; tests read them there.
// A script built from ui/src/ is read as the build made it, the very file the program serves.
function pageFile(file) {
  if (fs.existsSync(path.join(UI_DIR, 'src', file))) {
    const built = path.join(PAGE_DIR, file);
    if (!fs.existsSync(built)) {
      throw new Error(`${built} is missing: ${file} is built from ui/src/, so build first (cmake --build build --target ot_page) or set OT_PAGE_DIR`);
    }
    return built;
  }
  const m = /^vendor\/xterm\/(xterm|addon-([a-z0-9-]+))\.js$/.exec(file);
  if (!m) return path.join(UI_DIR, file);
  const pkg = m[2] ? `addon-${m[2]}` : 'xterm';
  return path.join(UI_DIR, 'node_modules', '@xterm', pkg, 'lib', `${m[1]}.js`);
}

// The xterm.js files index.html loads before the page's own scripts.
const XTERM_FILES = ['xterm', 'addon-fit', 'addon-webgl', 'addon-web-links', 'addon-unicode11', 'addon-search',
  'addon-serialize'].map((name) => `vendor/xterm/${name}.js`);

// options: html (the document; default the real index.html without its scripts), files (page
// files to run, in order, by their served names), handlers ({command: (args) => reply or
// promise}), before (called with the window before any file runs, to add globals), storage
// (local storage entries), focused (what document.hasFocus answers).
function loadPage(options = {}) {
  const html = options.html !== undefined ? options.html
    : fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, { runScripts: 'outside-only', pretendToBeVisual: true, url: 'http://localhost/index.html' });
  const { window } = dom;
  const clock = fakeClock(window);
  const calls = [];
  const listeners = new Map();
  const windowOps = [];
  const handlers = options.handlers || {};

  // Channels keep their consumer, so a test can deliver messages as the bridge does.
  const channels = [];
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.paced = false;
      channels.push(this);
    }
  }
  const invoke = (cmd, args) => {
    // A copy made in this realm, so tests can compare it with their own objects.
    calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const handler = handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const listen = (name, cb) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(cb);
    return Promise.resolve(() => listeners.get(name).delete(cb));
  };
  const op = (name, answer) => () => { windowOps.push(name); return Promise.resolve(answer); };
  const current = {
    label: 'term-1',
    close: op('close'),
    minimize: op('minimize'),
    toggleMaximize: op('toggleMaximize'),
    internalToggleMaximize: op('internalToggleMaximize'),
    startDragging: op('startDragging'),
    setFullscreen: op('setFullscreen'),
    isFullscreen: op('isFullscreen', false),
    listen,
    // File drags arrive as the event "drag-drop", whose payload carries the kind.
    onDragDropEvent: (cb) => listen('drag-drop', cb),
  };
  window.otShell = {
    core: { invoke, Channel },
    event: { listen, emit: () => Promise.reject('not allowed') },
    window: { getCurrentWindow: () => current, drawn: () => { windowOps.push('drawn'); } },
    webviewWindow: { getCurrentWebviewWindow: () => current },
    dialog: { open: () => Promise.resolve(null) },
    // The desktop's caret blink timeout in seconds, 0 for none.
    desktop: { cursorBlinkTimeout: 0, ...(options.desktop || {}) },
  };
  window.document.hasFocus = () => options.focused !== false;
  // jsdom draws nothing; a canvas without a context is what a browser without one answers.
  window.HTMLCanvasElement.prototype.getContext = () => null;
  // jsdom has no media queries; every query answers "no", as on a default display.
  if (typeof window.matchMedia !== 'function') {
    window.matchMedia = (media) => ({
      media, matches: false, onchange: null,
      addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {},
    });
  }
  for (const [k, v] of Object.entries(options.storage || {})) window.localStorage.setItem(k, v);
  if (options.before) options.before(window);

  for (const file of options.files || []) {
    // A function in the list runs there, between files, with the window.
    if (typeof file === 'function') { file(window); continue; }
    window.eval(fs.readFileSync(pageFile(file), 'utf8') + `\n//# sourceURL=${file}`);
  }

  return {
    window,
    document: window.document,
    clock,
    calls,
    channels,
    windowOps,
    invoked: (cmd) => calls.filter((c) => c.cmd === cmd),
    // Sends a core event to every listener of the page, as the bridge does.
    async emit(name, payload) {
      for (const cb of [...(listeners.get(name) || [])]) cb({ event: name, id: 0, payload });
      await settle();
    },
    key(target, key, extra = {}) {
      const event = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra });
      target.dispatchEvent(event);
      return event;
    },
    close() { clock.restore(); window.close(); },
  };
}

module.exports = { loadPage, settle, servedTable, UI_DIR, PAGE_DIR, XTERM_FILES };
