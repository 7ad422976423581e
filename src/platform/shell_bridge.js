// The shell's script interface, injected into every page before the page's own scripts run.
// Pages see one global, `otShell`; the bridge's own state stays inside this closure.
(function (init) {
  'use strict';
  if (window.otShell) return;
  const post = (msg) => window.webkit.messageHandlers.ot.postMessage(JSON.stringify(msg));
  const pending = new Map();   // invoke id -> {resolve, reject}
  const channels = new Map();  // channel id -> Channel
  const listeners = new Map(); // event name -> Map(handler id -> callback)
  let nextInvoke = 1;
  let nextChannel = 1;
  let nextHandler = 1;

  // A failure in page code must not stop the delivery of the rest of a batch, yet it must still
  // reach the page's own error handlers.
  const guarded = (fn, ...args) => {
    try { fn(...args); } catch (e) { setTimeout(() => { throw e; }); }
  };

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextInvoke++;
    pending.set(id, { resolve, reject });
    try {
      post({ k: 'invoke', id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      pending.delete(id);
      reject(String(e && e.message ? e.message : e));
    }
  });

  // Credit for delivered bytes goes back in one message per channel per task, not per chunk,
  // as soon as that task ends rather than behind the widget's next turn at parsing. Credit owed
  // during a delivery goes when the delivery returns: the app's web process extension calls it
  // outside the engine's own tasks, after which pending microtasks wait for whatever task comes
  // next (a parse or a frame, tens of milliseconds during a flood).
  const owed = new Map();
  let creditScheduled = false;
  let delivering = 0;
  const sendCredit = () => {
    for (const [ch, amount] of owed) post({ k: 'credit', ch, n: amount });
    owed.clear();
  };
  const returnCredit = (id, n) => {
    owed.set(id, (owed.get(id) || 0) + n);
    if (creditScheduled || delivering) return;
    creditScheduled = true;
    queueMicrotask(() => {
      creditScheduled = false;
      sendCredit();
    });
  };

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      // A paced consumer calls the second argument of onmessage once it has processed the
      // message; otherwise the credit returns as soon as onmessage returns.
      this.paced = false;
      // A consumer that copies the bytes it keeps before onmessage returns may be handed bytes
      // the shell reuses afterwards; others get arrays of their own.
      this.copies = false;
      channels.set(this.id, this);
    }
    toJSON() { return { __otChannel: this.id }; }
  }

  const receive = (id, message, n) => {
    const ch = channels.get(id);
    if (!ch) { returnCredit(id, n); return; }
    if (ch.paced) {
      let done = false;
      guarded(ch.onmessage, message, () => { if (!done) { done = true; returnCredit(id, n); } });
    } else {
      guarded(ch.onmessage, message);
      returnCredit(id, n);
    }
  };

  // The engine's own decoder where it has one: terminal floods cross here byte by byte.
  const decode = typeof Uint8Array.fromBase64 === 'function' ? (b64) => Uint8Array.fromBase64(b64) : (b64) => {
    const s = atob(b64);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  };

  const dispatchEvent = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const [id, cb] of [...set]) guarded(cb, { event: name, id, payload });
  };

  // Output comes as Base64 inside a delivery script, or through the app's web process extension
  // as an index into `output`, the batch's Uint8Arrays, which are only lent for this call when
  // `lent` is true.
  const deliver = (batch, output, lent) => {
    delivering++;
    try {
      deliverItems(batch, output, lent);
    } finally {
      if (--delivering === 0) sendCredit();
    }
  };
  const deliverItems = (batch, output, lent) => {
    for (const item of batch) {
      switch (item[0]) {
        case 0: {
          let bytes = typeof item[2] === 'string' ? decode(item[2]) : output && output[item[2]];
          if (!(bytes instanceof Uint8Array)) break;
          if (lent === true && typeof item[2] !== 'string') {
            const ch = channels.get(item[1]);
            if (ch && !ch.copies) bytes = bytes.slice();
          }
          receive(item[1], bytes, item[3]);
          break;
        }
        case 1: receive(item[1], item[2], item[3]); break;
        case 2: channels.delete(item[1]); break;
        case 3: {
          const p = pending.get(item[1]);
          if (!p) break;
          pending.delete(item[1]);
          if (item[2]) p.resolve(item[3]); else p.reject(item[3]);
          break;
        }
        case 4: dispatchEvent(item[1], item[2]); break;
      }
    }
  };

  const listen = async (name, cb) => {
    name = String(name);
    let set = listeners.get(name);
    const first = !set;
    if (first) { set = new Map(); listeners.set(name, set); }
    const id = nextHandler++;
    set.set(id, cb);
    if (first) {
      try {
        await invoke('plugin:event|listen', { event: name });
      } catch (e) {
        set.delete(id);
        if (set.size === 0) listeners.delete(name);
        throw e;
      }
    }
    return () => {
      const s = listeners.get(name);
      if (!s || !s.delete(id) || s.size) return;
      listeners.delete(name);
      invoke('plugin:event|unlisten', { event: name }).catch(() => {});
    };
  };

  const win = (cmd, args) => invoke('plugin:window|' + cmd, args || {});
  const currentWindow = Object.freeze({
    label: init.label,
    close: () => win('close'),
    minimize: () => win('minimize'),
    toggleMaximize: () => win('toggle_maximize'),
    internalToggleMaximize: () => win('internal_toggle_maximize'),
    startDragging: () => win('start_dragging'),
    setFullscreen: (value) => win('set_fullscreen', { value: !!value }),
    isFullscreen: () => win('is_fullscreen'),
    // The toolkit's own resize drag from the press the page just had, on an edge named North,
    // SouthEast and so on.
    startResizeDragging: (direction) => win('start_resize_dragging', { direction: String(direction) }),
    // Where the page keeps the row for the window's menu bar, and the colours of its words.
    setMenuRow: (row) => win('set_menu_row', row || {}),
    listen,
  });

  // What the window's frame is drawn by on this desktop: {layout, composited, maximized,
  // menuBar}. Known from the start; the core tells the page again whenever one changes.
  let windowFacts = init.windowFacts && typeof init.windowFacts === 'object' ? Object.freeze(Object.assign({}, init.windowFacts)) : null;
  const factTakers = new Set();
  const takeFacts = (facts) => {
    if (!facts || typeof facts !== 'object') return;
    windowFacts = Object.freeze(Object.assign({}, facts));
    for (const cb of [...factTakers]) guarded(cb, windowFacts);
  };
  const onWindowFacts = (cb) => {
    factTakers.add(cb);
    if (windowFacts) guarded(cb, windowFacts);
    return () => { factTakers.delete(cb); };
  };
  // What changed before the page listened is asked for once it does.
  listen('shell://window-facts', (e) => takeFacts(e.payload))
    .then(() => win('facts')).then(takeFacts).catch(() => {});

  const dragNames = {
    'shell://drag-enter': 'enter', 'shell://drag-over': 'over',
    'shell://drag-drop': 'drop', 'shell://drag-leave': 'leave',
  };
  const onDragDropEvent = async (cb) => {
    const offs = await Promise.all(Object.keys(dragNames).map((name) =>
      listen(name, (e) => cb({ payload: Object.assign({ type: dragNames[name] }, e.payload || {}) }))));
    return () => offs.forEach((off) => off());
  };
  const currentWebview = Object.freeze(Object.assign({}, currentWindow, { onDragDropEvent }));

  // Elements marked as drag regions move the window; a double-click there toggles maximise. Like
  // a window's own title bar, they never take the keyboard from what has it.
  const dragRegion = (target) => {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute('data-ot-drag-region')) return el === target;
    }
    return false;
  };
  // The middle and right buttons do there what the desktop does on a title bar: its setting for
  // the middle one, the window manager's menu for the right one.
  document.addEventListener('mousedown', (e) => {
    if (e.button > 2 || !dragRegion(e.target)) return;
    e.preventDefault();
    if (e.button === 1) win('titlebar_click', { button: 'middle' }).catch(() => {});
    else if (e.button === 2) win('titlebar_click', { button: 'right' }).catch(() => {});
    else if (e.detail === 2) win('internal_toggle_maximize').catch(() => {});
    else win('start_dragging').catch(() => {});
  }, true);

  // Where the keyboard sits in a text field no one can see (a terminal's input catcher), the
  // shell lets the engine's caret rest: its blink there would redraw for nothing, twice a second.
  let caretHidden = false;
  const followCaret = () => {
    const el = document.activeElement;
    const editable = !!el && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT' || el.isContentEditable);
    const hidden = editable && getComputedStyle(el).opacity === '0';
    if (hidden === caretHidden) return;
    caretHidden = hidden;
    try { post({ k: 'caret', hidden }); } catch (e) { /* the shell went away with the page */ }
  };
  document.addEventListener('focusin', followCaret, true);
  document.addEventListener('focusout', () => setTimeout(followCaret, 0), true);

  // A key pressed where nothing on the page holds the keyboard, and that nothing on the page took
  // (before the first terminal exists, between a panel's closing and the terminal that follows
  // it), is kept for whoever asks for such keys, as a terminal keeps what is typed before its
  // shell reads it. Registered before any page script, so every other window listener that
  // stops a key has run by the time it comes here.
  const kStrayKeysLimit = 1 << 16;
  const strayKeys = [];
  let strayTaker = null;
  window.addEventListener('keydown', (e) => {
    const el = document.activeElement;
    if (e.defaultPrevented || e.isComposing || (el && el !== document.body && el !== document.documentElement)) return;
    const key = { key: e.key, code: e.code, ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey, metaKey: e.metaKey };
    if (strayTaker) guarded(strayTaker, key);
    else if (strayKeys.length < kStrayKeysLimit) strayKeys.push(key);
  });
  const onStrayKey = (cb) => {
    strayTaker = cb;
    for (const key of strayKeys.splice(0)) guarded(cb, key);
  };

  const drawn = () => {
    try { post({ k: 'drawn' }); } catch (e) { /* the shell went away with the page */ }
  };

  const shell = {
    keys: Object.freeze({ onStrayKey }),
    core: Object.freeze({ invoke, Channel }),
    event: Object.freeze({
      listen,
      // Pages may not send events; the core refuses, and the page learns so from the rejection.
      emit: (name, payload) => invoke('plugin:event|emit', { event: String(name), payload }),
    }),
    // The page has drawn what its window should first show: a window that waits for that shows.
    window: Object.freeze({ getCurrentWindow: () => currentWindow, drawn }),
    webviewWindow: Object.freeze({ getCurrentWebviewWindow: () => currentWebview }),
    dialog: Object.freeze({ open: (options) => invoke('plugin:dialog|open', options || {}) }),
    // The desktop's settings the page follows: seconds after a key before carets stop blinking
    // (0: never), as of the window's making, and which system's keys and places the page names.
    // onWindowFacts(cb) calls cb with the window's desktop facts now and on every change, and
    // answers a function that stops it.
    desktop: Object.freeze({ cursorBlinkTimeout: Number(init.cursorBlinkTimeout) || 0, platform: String(init.platform || ''), onWindowFacts }),
  };
  Object.defineProperty(window, 'otShell', { value: Object.freeze(shell), enumerable: false });
  Object.defineProperty(window, '__otShellDeliver', { value: deliver, enumerable: false });
  // The document can take keys from here on: the shell lets through those it kept meanwhile.
  try { post({ k: 'keys' }); } catch (e) { /* the shell lets them through once the page loads */ }
})(__OT_SHELL_INIT__);
