// The window's page: its boot, the window chrome, announcements and toasts, the confirmation
// dialog, the `cmd` events the core sends to this window, and the self-test driver. The
// sessions, panes and themes of the window are the rest of this file's work; they plug into the
// `sessions` seam below.
(function () {
  'use strict';
  const shell = window.otShell;
  const invoke = shell.core.invoke;
  const appWindow = shell.window.getCurrentWindow();
  const root = document.documentElement;
  const byId = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));

  // ---- Page storage (the web view's local storage; may be unavailable) ----

  const storage = {
    get(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } },
    set(key, value) { try { window.localStorage.setItem(key, value); } catch (e) { /* kept for this run only */ } },
    remove(key) { try { window.localStorage.removeItem(key); } catch (e) { /* nothing to forget */ } },
  };

  // ---- The window's sessions and panes ----
  // What boot, the chrome and the options need of the window model below. Saving and restoring
  // the window's snapshot arrive with the session store; until then nothing is restored.
  const sessions = {
    restore: async () => false,        // rebuilds the saved sessions; true when any came back
    newTab: () => newTabFromActive(),  // a new session with one terminal
    scheduleSave: () => {},            // sends the window's snapshot once it changed
    refreshRecent: () => {},           // reloads the sidebar's Recent list
    requestCloseWindow: () => requestCloseWindow(),
    applyScrollback: (lines) => { for (const pane of allPanes()) pane.term.options.scrollback = lines; },
    keepContents: () => {},            // saved-contents bookkeeping follows restore_contents
    applyFont: (font) => {
      for (const pane of allPanes()) {
        const o = pane.term.options;
        o.fontFamily = fontStack(font.family);
        o.fontSize = font.size;
        o.lineHeight = font.lineHeight;
        o.fontWeightBold = font.boldWeight;
        refit(pane);
      }
    },
    refreshGlyphs: () => {             // a font face finished loading: redraw every terminal
      for (const pane of allPanes()) {
        if (!pane.opened) continue;
        try { pane.term.clearTextureAtlas(); } catch (e) { /* the DOM renderer has none */ }
        refit(pane);
      }
    },
  };
  const allPanes = () => model.tabs.flatMap((tab) => panesOf(tab)).filter((p) => !p.dead);

  // ---- Announcements ----

  const regionTimers = new Map();

  // The region is emptied first, so the same message sent twice is read twice.
  function announce(text, assertive) {
    if (assertive && typeof assertive === 'object') assertive = assertive.assertive;
    const region = byId(assertive ? 'sr-alert' : 'sr-polite');
    if (!region) return;
    for (const timer of regionTimers.get(region) || []) clearTimeout(timer);
    regionTimers.delete(region);
    if (!text) return;
    region.textContent = '';
    const write = setTimeout(() => {
      region.textContent = String(text);
      regionTimers.set(region, [setTimeout(() => { region.textContent = ''; }, 8000)]);
    }, 60);
    regionTimers.set(region, [write]);
  }

  // ---- Toasts ----

  const toastState = { el: null, timer: 0, time: 0, hover: false, focus: false };

  const hideToastAfter = (ms) => {
    clearTimeout(toastState.timer);
    if (toastState.hover || toastState.focus) return;
    toastState.timer = setTimeout(() => { toastState.el.hidden = true; }, ms);
  };

  const buildToast = () => {
    const el = document.createElement('div');
    el.id = 'toast';
    el.hidden = true;
    const left = () => hideToastAfter(Math.min(toastState.time, 2000));
    el.addEventListener('mouseenter', () => { toastState.hover = true; clearTimeout(toastState.timer); });
    el.addEventListener('mouseleave', () => { toastState.hover = false; left(); });
    el.addEventListener('focusin', () => { toastState.focus = true; clearTimeout(toastState.timer); });
    el.addEventListener('focusout', (e) => {
      if (el.contains(e.relatedTarget)) return;
      toastState.focus = false;
      left();
    });
    (byId('frame') || document.body).append(el);
    return el;
  };

  function toast(message, error) {
    if (error && typeof error === 'object') error = error.error;
    if (!toastState.el) toastState.el = buildToast();
    const el = toastState.el;
    el.textContent = String(message);
    el.classList.toggle('error', !!error);
    el.hidden = false;
    announce(message, !!error);
    toastState.time = error ? 6500 : 3200;
    hideToastAfter(toastState.time);
  }

  // ---- The confirmation dialog ----

  let openQuestion = null;   // the answer of the question on screen

  const buildConfirm = (overlay) => {
    overlay.innerHTML = '';
    const dialog = document.createElement('div');
    dialog.className = 'dialog confirm-dialog';
    dialog.setAttribute('role', 'alertdialog');
    dialog.setAttribute('aria-modal', 'true');
    dialog.setAttribute('aria-labelledby', 'confirm-title');
    dialog.setAttribute('aria-describedby', 'confirm-body');
    dialog.innerHTML = '<h2 id="confirm-title"></h2><p id="confirm-body"></p><ul id="confirm-list" class="confirm-list"></ul>' +
      '<div class="dialog-actions"><button type="button" class="btn" id="confirm-cancel">Cancel</button>' +
      '<button type="button" class="btn danger" id="confirm-ok"></button></div>';
    overlay.append(dialog);
    return dialog;
  };

  function askConfirm(question) {
    if (openQuestion) return openQuestion;
    const { title = '', body = '', items = [], ok = 'Close' } = question || {};
    const overlay = byId('confirm');
    if (!overlay) return Promise.resolve(false);
    if (!byId('confirm-ok')) buildConfirm(overlay);
    byId('confirm-title').textContent = title;
    byId('confirm-body').textContent = body;
    const list = byId('confirm-list');
    list.innerHTML = '';
    for (const item of [...new Set((items || []).map(String))]) {
      const li = document.createElement('li');
      li.textContent = item;
      list.append(li);
    }
    const okButton = byId('confirm-ok');
    const cancel = byId('confirm-cancel');
    okButton.textContent = ok;
    const before = document.activeElement;

    openQuestion = new Promise((resolve) => {
      const finish = (answer) => {
        overlay.hidden = true;
        overlay.removeEventListener('keydown', onKey);
        overlay.removeEventListener('mousedown', onBackdrop);
        okButton.onclick = null;
        cancel.onclick = null;
        openQuestion = null;
        if (before && before.isConnected && typeof before.focus === 'function') before.focus();
        if (!answer) focusWidgetSoon();
        resolve(answer);
      };
      const onKey = (e) => {
        e.stopPropagation();
        if (e.key === 'Escape') {
          e.preventDefault();
          finish(false);
        } else if (e.key === 'Tab') {
          e.preventDefault();
          (document.activeElement === cancel ? okButton : cancel).focus();
        }
      };
      const onBackdrop = (e) => { if (e.target === overlay) finish(false); };
      overlay.addEventListener('keydown', onKey);
      overlay.addEventListener('mousedown', onBackdrop);
      okButton.onclick = () => finish(true);
      cancel.onclick = () => finish(false);
    });
    overlay.hidden = false;
    cancel.focus();
    return openQuestion;
  }

  function running(names) {
    const list = Array.isArray(names) ? names : [];
    return list.length === 1 ? `${list[0]} is still running.` : `${list.length} programs are still running.`;
  }

  // ---- Commands ----

  function agentsKilled() {
    toast('All agents disconnected.');
    const chip = byId('status-agents');
    if (chip) chip.hidden = true;
  }

  const registry = () => window.OTCommands || null;

  function runCommand(id) {
    const reg = registry();
    if (reg && typeof reg.run === 'function') return reg.run(id);
    return false;
  }

  const jumpPrompt = (direction) => {
    const pane = focusedPane();
    if (pane && window.OTPrompts) window.OTPrompts.jump(pane.term, direction);
  };

  // The page's own commands; the registry runs them for keys, buttons, the wheel and the menus.
  function registerCommands() {
    const reg = registry();
    if (!reg) return;
    const actions = {
      newTab: () => { newTabFromActive(); },
      newTerminal: () => { addTerminal(); },
      'split:row': () => { split(focusedPane(), 'row'); },
      'split:col': () => { split(focusedPane(), 'col'); },
      closePane: () => {
        if (openQuestion) return;
        const help = byId('help');
        if (help && !help.hidden) { help.hidden = true; return; }
        const pane = focusedPane();
        if (pane) requestClosePane(pane);
      },
      closeTab: () => { if (model.active) requestCloseTab(model.active); },
      closeWindow: () => { requestCloseWindow(); },
      'cycleTab:-1': () => cycleTab(-1),
      'cycleTab:1': () => cycleTab(1),
      zoomPane: () => zoomPane(),
      minimize: () => appWindow.minimize(),
      zoomWindow: () => appWindow.toggleMaximize(),
      prevPrompt: () => jumpPrompt(-1),
      nextPrompt: () => jumpPrompt(1),
      options: () => {
        const panel = window.OTOptions;
        if (!panel) return;
        if (panel.isOpen()) panel.close(); else panel.open();
      },
    };
    for (let i = 0; i < 9; i++) actions[`gotoTab:${i}`] = () => gotoTab(i);
    for (const dir of ['left', 'right', 'up', 'down']) actions[`focusDir:${dir}`] = () => focusDir(dir);
    if (typeof reg.implement === 'function') reg.implement(actions);
    if (typeof reg.internal === 'function') reg.internal({ confirmQuit, agentsKilled });
    // A bound mouse button acts on the terminal under the pointer.
    if (typeof reg.beforeMouse === 'function') {
      reg.beforeMouse((e) => {
        const el = e && e.target && e.target.closest ? e.target.closest('.pane') : null;
        const pane = el && model.active ? panesOf(model.active).find((p) => p.el === el) : null;
        if (pane) setFocus(pane, true);
      });
    }
  }

  // ---- The window's sessions and panes ----

  const HOME = typeof window.__OT_HOME__ === 'string' && window.__OT_HOME__.startsWith('/')
    ? (window.__OT_HOME__.replace(/\/+$/, '') || '/') : null;

  const model = { tabs: [], active: null, tabSeq: 0, paneSeq: 0, renderer: null };

  // The page may not be a secure context, where randomUUID is missing; the random source is not.
  function uuid() {
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  // The system pauses animation frames of hidden windows, so a frame is also over after 50 ms.
  const nextFrame = () => new Promise((resolve) => {
    let done = false;
    const go = () => { if (!done) { done = true; resolve(); } };
    requestAnimationFrame(go);
    setTimeout(go, 50);
  });

  const leaves = (node, out = []) => {
    if (!node) return out;
    if (node.type === 'pane') out.push(node.pane);
    else { leaves(node.a, out); leaves(node.b, out); }
    return out;
  };
  const panesOf = (tab) => leaves(tab && tab.root);
  const isVm = (tab) => !!(tab && tab.sandbox && tab.sandbox.kind === 'vm');
  const isWalled = (tab) => !!(tab && tab.sandbox);
  const liveFocus = (tab) => (tab && tab.focus && !tab.focus.dead ? tab.focus : null);
  const focusedPane = () => liveFocus(model.active);

  // A folder under the home folder as "~/…"; the home folder itself as "~".
  function homeShort(path) {
    if (typeof path !== 'string' || !path) return '';
    if (HOME && HOME !== '/') {
      if (path === HOME || path === HOME + '/') return '~';
      if (path.startsWith(HOME + '/')) return '~' + path.slice(HOME.length);
    }
    return path;
  }
  function lastFolder(path) {
    const short = homeShort(path);
    if (!short) return '';
    if (short === '~' || short === '/') return short;
    const parts = short.replace(/\/+$/, '').split('/');
    return parts[parts.length - 1] || '/';
  }

  function proc(pane) {
    const p = pane.info.process;
    if (isVm(pane.tab) && (!p || p === 'ombrel-terminal' || p === 'ssh')) return 'Linux VM';
    return p || 'zsh';
  }
  const label = (pane) => pane.name || pane.title || proc(pane);

  function tabTitle(tab) {
    if (tab.name) return tab.name;
    const pane = liveFocus(tab);
    if (pane) {
      const folder = lastFolder(pane.info.cwd);
      return folder ? `${label(pane)} · ${folder}` : label(pane);
    }
    return tab.root ? 'shell' : 'empty';
  }

  const sessionName = (tab) => tab.name || `Session ${model.tabs.indexOf(tab) + 1}`;

  const shortcutOf = (id) => {
    const reg = registry();
    return (reg && typeof reg.shortcut === 'function' && reg.shortcut(id)) || '';
  };
  // "Text (⌘D)" when the command has a shortcut.
  function withKey(text, id) {
    const keys = shortcutOf(id);
    return keys ? `${text} (${keys})` : text;
  }
  function decorate(el, id, text) {
    const reg = registry();
    if (reg && typeof reg.decorate === 'function') reg.decorate(el, id, text);
    else { el.title = text; el.setAttribute('aria-label', text); }
  }

  const media = (query) => { try { return window.matchMedia(query).matches; } catch (e) { return false; } };
  const moreContrast = () => media('(prefers-contrast: more)');
  const reduceMotion = () => media('(prefers-reduced-motion: reduce)');

  // The window's palette, from the style sheet's variables until themes paint panes themselves.
  function paneTheme() {
    const cs = getComputedStyle(root);
    const v = (name, fallback) => (cs.getPropertyValue(name) || '').trim() || fallback;
    return {
      background: v('--term-bg', '#050a10'),
      foreground: v('--text', '#d6e7f2'),
      cursor: v('--accent', '#5fe3ff'),
      cursorAccent: v('--term-bg', '#050a10'),
      selectionBackground: 'rgba(95,227,255,0.28)',
    };
  }

  const fontStack = (family) => `"${family}", "JetBrains Mono", ui-monospace, monospace`;

  function svgIcon(path) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('aria-hidden', 'true');
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', path);
    svg.append(p);
    return svg;
  }

  function paneButton(cls, text, id, icon, action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `pane-btn ${cls}`;
    b.append(svgIcon(icon));
    decorate(b, id, text);
    b.addEventListener('click', (e) => { e.stopPropagation(); action(); });
    return b;
  }

  function buildPaneDom(pane) {
    const el = document.createElement('div');
    el.className = 'pane';
    if (isWalled(pane.tab)) el.classList.add('sandboxed');
    const head = document.createElement('div');
    head.className = 'pane-head';
    const dot = document.createElement('span');
    dot.className = 'pane-dot';
    dot.setAttribute('aria-hidden', 'true');
    const name = document.createElement('span');
    name.className = 'pane-name';
    name.title = 'Click to rename this terminal';
    name.addEventListener('click', () => { setFocus(pane, false); hooks.rename(pane); });
    const cwd = document.createElement('span');
    cwd.className = 'pane-cwd';
    const badge = document.createElement('span');
    badge.className = 'pane-badge';
    badge.textContent = 'ZOOM';
    badge.hidden = true;
    const spacer = document.createElement('span');
    spacer.className = 'pane-spacer';
    head.append(dot, name, cwd, badge);
    if (isWalled(pane.tab)) {
      const sb = document.createElement('span');
      sb.className = 'pane-sandbox';
      sb.textContent = isVm(pane.tab) ? 'VM' : 'SANDBOX';
      head.append(sb);
    }
    const swatch = document.createElement('button');
    swatch.type = 'button';
    swatch.className = 'pane-swatch';
    swatch.hidden = !hooks.themes;
    decorate(swatch, 'terminalTheme', 'Theme for this terminal');
    swatch.addEventListener('click', (e) => { e.stopPropagation(); setFocus(pane, false); runCommand('terminalTheme'); });
    head.append(spacer, swatch,
      paneButton('split-row', 'Split right', 'split:row', 'M2.5 2.5h11v11h-11zM8 2.5v11', () => split(pane, 'row')),
      paneButton('split-col', 'Split down', 'split:col', 'M2.5 2.5h11v11h-11zM2.5 8h11', () => split(pane, 'col')),
      paneButton('close', 'Close pane', 'closePane', 'M4.5 4.5l7 7M11.5 4.5l-7 7', () => requestClosePane(pane)));
    head.addEventListener('pointerdown', (e) => hooks.dockStart(pane, e));
    const host = document.createElement('div');
    host.className = 'pane-term';
    el.append(head, host);
    el.addEventListener('mousedown', () => setFocus(pane, false), true);
    el.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      setFocus(pane, true);
      const tab = pane.tab;
      invoke('pane_menu', {
        selection: !!(pane.term && pane.term.hasSelection()),
        multi: panesOf(tab).length > 1,
        zoomed: !!tab.zoomed,
      }).catch(() => {});
    });
    Object.assign(pane, { el, host, procEl: name, cwdEl: cwd, badge, swatchBtn: swatch });
  }

  function createWidget(pane) {
    const f = terminalOptions.font;
    const term = new window.Terminal({
      fontFamily: fontStack(f.family),
      fontSize: f.size,
      lineHeight: f.lineHeight,
      fontWeight: 400,
      fontWeightBold: f.boldWeight,
      letterSpacing: 0,
      cursorStyle: 'bar',
      cursorWidth: 2,
      cursorBlink: !reduceMotion(),
      scrollback: terminalOptions.scrollback,
      allowProposedApi: true,
      macOptionClickForcesSelection: true,
      drawBoldTextInBrightColors: false,
      minimumContrastRatio: moreContrast() ? 7 : 4.5,
      theme: paneTheme(),
    });
    pane.term = term;
    pane.fit = new window.FitAddon.FitAddon();
    pane.search = new window.SearchAddon.SearchAddon();
    pane.ser = new window.SerializeAddon.SerializeAddon();
    term.loadAddon(pane.fit);
    term.loadAddon(pane.search);
    term.loadAddon(pane.ser);
    // Plain clicks select; a link opens only with Super (the page's metaKey) held.
    term.loadAddon(new window.WebLinksAddon.WebLinksAddon((event, uri) => {
      if (event && event.metaKey) invoke('open_url', { url: uri }).catch(() => {});
    }));
    term.loadAddon(new window.Unicode11Addon.Unicode11Addon());
    term.unicode.activeVersion = '11';
    // Super combinations belong to the menu bar and the clipboard, never to the shell.
    term.attachCustomKeyEventHandler((e) => !e.metaKey);
    term.onData((data) => {
      if (pane.ptyId !== null && !pane.dead) invoke('pty_write', { id: pane.ptyId, data }).catch(() => {});
    });
    term.onResize(({ cols, rows }) => {
      if (pane.ptyId !== null && !pane.dead) invoke('pty_resize', { id: pane.ptyId, cols, rows }).catch(() => {});
    });
    term.onTitleChange((title) => {
      pane.title = title ? String(title) : null;
      renderMeta();
    });
  }

  // The widget is opened once its host is in the document, so it measures real cells.
  function openWidget(pane) {
    if (pane.opened || pane.dead || !pane.host.isConnected) return;
    pane.opened = true;
    const term = pane.term;
    term.open(pane.host);
    try {
      const gl = new window.WebglAddon.WebglAddon();
      gl.onContextLoss(() => { try { gl.dispose(); } catch (e) { /* already gone */ } });
      term.loadAddon(gl);
      model.renderer = 'webgl';
    } catch (e) {
      if (!model.renderer) model.renderer = 'dom';
    }
    if (window.OTPrompts) window.OTPrompts.attach(term);
    if (term.textarea) term.textarea.addEventListener('focus', () => setFocus(pane, false));
    if (typeof ResizeObserver === 'function') {
      pane.observer = new ResizeObserver(() => refit(pane));
      pane.observer.observe(pane.host);
    }
  }

  function makePane(tab, cwd, saved) {
    const s = saved || {};
    const pane = {
      uid: ++model.paneSeq, tab, cid: s.cid || uuid(),
      vmKey: isVm(tab) ? 'o' + uuid().slice(0, 8) : null,
      name: s.name || null, title: null, theme: s.theme || null,
      ptyId: null, lastPty: null, claudePrev: Array.isArray(s.claudePrev) ? s.claudePrev : [], resume: s.resume || null,
      info: { process: 'zsh', cwd: cwd || null },
      started: false, dead: false, opened: false, spawning: false, exited: false,
      restoring: false, dirty: false, sawClaude: false,
      term: null, fit: null, search: null, ser: null,
      el: null, host: null, procEl: null, cwdEl: null, badge: null, swatchBtn: null,
      observer: null, fitFrame: 0,
    };
    buildPaneDom(pane);
    createWidget(pane);
    return pane;
  }

  const hostUsable = (pane) => {
    if (!pane.host || !pane.host.isConnected) return false;
    const r = pane.host.getBoundingClientRect();
    return r.width >= 20 && r.height >= 10;
  };

  function refit(pane) {
    if (pane.restoring || pane.dead || !pane.opened || !hostUsable(pane)) return;
    if (pane.fitFrame) cancelAnimationFrame(pane.fitFrame);
    pane.fitFrame = requestAnimationFrame(() => {
      pane.fitFrame = 0;
      if (!pane.dead && !pane.restoring && hostUsable(pane)) {
        try { pane.fit.fit(); } catch (e) { /* not measurable yet */ }
      }
    });
  }

  // Output arrives as bytes; the channel's credit goes back only once xterm.js has parsed them,
  // so a flood waits in the core instead of piling up here.
  function outputChannel(pane) {
    const ch = new shell.core.Channel((message, done) => {
      const finish = typeof done === 'function' ? done : () => {};
      if (pane.dead) { finish(); return; }
      pane.dirty = true;
      let data = message;
      if (Array.isArray(data)) data = Uint8Array.from(data);
      else if (data instanceof ArrayBuffer) data = new Uint8Array(data);
      else if (typeof data !== 'string' && !(data instanceof Uint8Array)) data = String(data);
      // The benchmark watches what the widget has parsed; nothing else taps the stream.
      const tap = pane.tap;
      try {
        pane.term.write(data, tap ? () => { tap(data); finish(); } : finish);
      } catch (e) {
        finish();
      }
    });
    ch.paced = true;
    return ch;
  }

  function paneExited(pane) {
    pane.exited = true;
    if (pane.spawning || pane.dead) return;
    pane.ptyId = null;
    closePane(pane, true);
  }

  async function start(pane) {
    // A hidden pane starts when its session is next shown: every render starts those.
    if (pane.started || pane.dead || !hostUsable(pane)) return;
    pane.started = true;
    await nextFrame();
    await nextFrame();
    if (pane.dead) return;
    openWidget(pane);
    // The shell starts at the real size: one started at a guessed width leaves a stray
    // prompt-end line behind when the first resize comes.
    try { pane.fit.fit(); } catch (e) { /* keeps the widget's size */ }
    await hooks.restoreContents(pane);
    if (pane.dead) return;
    const onData = outputChannel(pane);
    const onExit = new shell.core.Channel(() => paneExited(pane));
    const spec = pane.tab.sandbox;
    pane.spawning = true;
    let id;
    try {
      id = await invoke('pty_spawn', {
        cols: pane.term.cols, rows: pane.term.rows, cwd: pane.info.cwd || null,
        sandbox: spec && spec.kind === 'light' ? spec : null,
        vm: spec && spec.kind === 'vm' ? spec : null,
        vmKey: pane.vmKey, onData, onExit,
      });
    } catch (e) {
      pane.spawning = false;
      if (pane.dead) return;
      const text = messageOf(e);
      pane.term.write(`\x1b[31mCouldn't start this terminal: ${text}\x1b[0m\r\n`);
      toast(`Couldn't start the terminal: ${text}`, true);
      return;
    }
    pane.spawning = false;
    if (pane.dead) {
      invoke('pty_kill', { id }).catch(() => {});
      return;
    }
    pane.ptyId = id;
    pane.lastPty = id;
    if (pane.exited) { paneExited(pane); return; }
    nameForLogs([pane]);
    renderMeta();
  }

  // The logs name terminals by their place, so every rename or move names them again.
  function nameForLogs(panes) {
    for (const pane of panes) {
      if (pane.ptyId === null || pane.dead) continue;
      const tab = pane.tab;
      const session = sessionName(tab);
      const terminal = pane.name || `Terminal ${panesOf(tab).indexOf(pane) + 1}`;
      invoke('audit_label', { ptyId: pane.ptyId, session, terminal, sandbox: isWalled(tab) }).catch(() => {});
      invoke('cmdlog_label', { ptyId: pane.ptyId, session, terminal }).catch(() => {});
    }
  }

  function destroy(pane) {
    if (pane.dead) return;
    hooks.closePickerFor(pane);
    pane.dead = true;
    if (pane.ptyId !== null) {
      invoke('pty_kill', { id: pane.ptyId }).catch(() => {});
      pane.ptyId = null;
    }
    if (pane.observer) pane.observer.disconnect();
    if (pane.fitFrame) cancelAnimationFrame(pane.fitFrame);
    try { pane.term.dispose(); } catch (e) { /* already disposed */ }
    pane.el.remove();
  }

  // ---- Layout ----

  // The leaf that holds the pane, and the split that holds it (null at the root).
  function findLeaf(node, pane, parent = null) {
    if (!node) return undefined;
    if (node.type === 'pane') return node.pane === pane ? { parent, node } : undefined;
    return findLeaf(node.a, pane, node) || findLeaf(node.b, pane, node);
  }

  // The split that holds a node, or null at the root.
  function parentOf(node, target) {
    if (!node || node.type !== 'split') return null;
    if (node.a === target || node.b === target) return node;
    return parentOf(node.a, target) || parentOf(node.b, target);
  }

  function replaceNode(tab, parent, old, fresh) {
    if (!parent) tab.root = fresh;
    else if (parent.a === old) parent.a = fresh;
    else parent.b = fresh;
  }

  function setRatio(node, ratio) {
    if (!Number.isFinite(ratio)) return;
    node.ratio = Math.min(0.9, Math.max(0.1, ratio));
    if (node.aEl) node.aEl.style.flexGrow = String(node.ratio);
    if (node.bEl) node.bEl.style.flexGrow = String(1 - node.ratio);
    if (node.dividerEl) node.dividerEl.setAttribute('aria-valuenow', String(Math.round(node.ratio * 100)));
  }

  function makeDivider(node, box) {
    const d = document.createElement('div');
    d.className = 'divider';
    d.setAttribute('role', 'separator');
    d.setAttribute('aria-orientation', node.dir === 'row' ? 'vertical' : 'horizontal');
    d.setAttribute('aria-valuemin', '10');
    d.setAttribute('aria-valuemax', '90');
    d.setAttribute('aria-valuenow', String(Math.round(node.ratio * 100)));
    d.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      try { d.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointer */ }
      d.classList.add('dragging');
      const move = (ev) => {
        const r = box.getBoundingClientRect();
        setRatio(node, node.dir === 'row' ? (ev.clientX - r.left) / r.width : (ev.clientY - r.top) / r.height);
      };
      const up = () => {
        d.classList.remove('dragging');
        d.removeEventListener('pointermove', move);
        d.removeEventListener('pointerup', up);
        d.removeEventListener('pointercancel', up);
        focusWidgetSoon();
      };
      d.addEventListener('pointermove', move);
      d.addEventListener('pointerup', up);
      d.addEventListener('pointercancel', up);
    });
    d.addEventListener('dblclick', () => setRatio(node, 0.5));
    node.dividerEl = d;
    return d;
  }

  function layoutNode(node, grow) {
    if (node.type === 'pane') {
      node.pane.el.style.flex = `${grow} 1 0`;
      return node.pane.el;
    }
    const box = document.createElement('div');
    box.className = `split ${node.dir}`;
    box.style.flex = `${grow} 1 0`;
    const a = layoutNode(node.a, node.ratio);
    const b = layoutNode(node.b, 1 - node.ratio);
    node.aEl = a;
    node.bEl = b;
    box.append(a, makeDivider(node, box), b);
    return box;
  }

  function emptyState(tab) {
    const box = document.createElement('div');
    box.className = 'empty-state';
    const h = document.createElement('h2');
    const p = document.createElement('p');
    const actions = document.createElement('div');
    actions.className = 'empty-actions';
    const button = (text, tip, id, action, cls) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = `btn ${cls || ''}`.trim();
      const t = document.createElement('span');
      t.textContent = text;
      const k = document.createElement('kbd');
      k.dataset.cmdKeys = id;
      k.dataset.cmdWrap = '';
      k.textContent = shortcutOf(id);
      k.hidden = !k.textContent;
      b.append(t, k);
      decorate(b, id, tip);
      b.addEventListener('click', action);
      actions.append(b);
      return b;
    };
    if (tab) {
      h.textContent = 'No terminals in this session';
      p.textContent = 'Start a new one here, or close the session when you no longer need it.';
      button('New terminal', 'Start a terminal in this session', 'newTerminal', () => addTerminal(tab), 'primary');
      button('Close session', 'Close this session', 'closeTab', () => requestCloseTab(tab));
    } else {
      h.textContent = 'No sessions open';
      p.textContent = 'Start a new session, or reopen a closed one from Recent.';
      button('New session', 'Start a new session', 'newTab', () => runCommand('newTab'), 'primary');
      button('Sandbox', 'Start a new sandbox session', 'newSandbox', () => runCommand('newSandbox'), 'sandbox');
    }
    box.append(h, p, actions);
    return box;
  }

  function focusWidgetSoon() {
    nextFrame().then(() => {
      if (openQuestion) return;
      const pane = focusedPane();
      if (pane && pane.opened && !pane.dead && !document.querySelector('.overlay:not([hidden])')) pane.term.focus();
    });
  }

  function render() {
    const ws = byId('workspace');
    if (!ws) return;
    const tab = model.active;
    ws.replaceChildren();
    const panes = panesOf(tab);
    ws.classList.toggle('multi', panes.length > 1 && !(tab && tab.zoomed));
    if (!tab || !tab.root) {
      const empty = emptyState(tab);
      ws.append(empty);
      renderMeta();
      const first = empty.querySelector('button');
      if (first) first.focus();
      return;
    }
    if (tab.zoomed && !panes.includes(tab.zoomed)) tab.zoomed = null;
    ws.append(tab.zoomed ? layoutNode({ type: 'pane', pane: tab.zoomed }, 1) : layoutNode(tab.root, 1));
    for (const pane of panes) {
      pane.badge.hidden = pane !== tab.zoomed;
      if (pane.el.isConnected && pane.started) openWidget(pane);
      refit(pane);
    }
    nextFrame().then(() => {
      if (model.active !== tab) return;
      for (const pane of panesOf(tab)) if (!pane.started && !pane.dead) start(pane);
    });
    renderMeta();
    focusWidgetSoon();
  }

  function renderMeta() {
    const blink = !reduceMotion();
    const contrast = moreContrast() ? 7 : 4.5;
    let shells = 0;
    for (const tab of model.tabs) {
      const panes = panesOf(tab);
      shells += panes.length;
      panes.forEach((pane) => {
        pane.procEl.textContent = label(pane);
        const folder = homeShort(pane.info.cwd);
        // Shown right to left so a long folder keeps its end; the marks keep the path itself
        // in reading order.
        pane.cwdEl.textContent = folder ? `\u200e${folder}\u200e` : '';
        pane.cwdEl.title = folder;
        pane.el.classList.toggle('focused', tab.focus === pane);
        const where = tab.name || lastFolder(pane.info.cwd) || sessionName(tab);
        const name = `${label(pane)} in ${where}${isWalled(tab) ? ' (sandbox)' : ''}`;
        if (pane.term.textarea) pane.term.textarea.setAttribute('aria-label', name);
        if (pane.term.options.cursorBlink !== blink) pane.term.options.cursorBlink = blink;
        if (pane.term.options.minimumContrastRatio !== contrast) pane.term.options.minimumContrastRatio = contrast;
      });
    }
    const tab = model.active;
    const pane = focusedPane();
    const cwd = byId('status-cwd');
    if (cwd) cwd.textContent = pane ? homeShort(pane.info.cwd) : '';
    const sandbox = byId('status-sandbox');
    if (sandbox) {
      sandbox.hidden = !isWalled(tab);
      sandbox.textContent = isWalled(tab) ? hooks.sandboxSummary(tab) : '';
    }
    const centre = byId('title-center');
    if (centre) centre.textContent = tab ? tabTitle(tab) : '';
    const chip = byId('chip-shell-text');
    if (chip) chip.textContent = `${pane ? proc(pane) : 'zsh'} · ${shells} ${shells === 1 ? 'shell' : 'shells'}`;
    document.title = tab ? `${tabTitle(tab)} — Ombrel Terminal` : 'Ombrel Terminal';
    sessions.scheduleSave();
    refreshSidebar();
  }

  // The session list; selecting is all it does until the sidebar's own controls arrive.
  function refreshSidebar() {
    const list = byId('tablist');
    if (!list) return;
    const items = model.tabs.map((tab, i) => {
      const li = document.createElement('li');
      li.className = 'tab';
      if (isWalled(tab)) li.classList.add('sandboxed');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'tab-btn';
      if (tab === model.active) b.setAttribute('aria-current', 'true');
      const n = document.createElement('span');
      n.className = 'tab-num';
      n.textContent = String(i + 1);
      const t = document.createElement('span');
      t.className = 'tab-title';
      t.textContent = tabTitle(tab);
      const c = document.createElement('span');
      c.className = 'tab-count';
      const count = panesOf(tab).length;
      c.textContent = count ? String(count) : '';
      b.append(n, t, c);
      b.addEventListener('click', () => selectTab(tab));
      li.append(b);
      return li;
    });
    list.replaceChildren(...items);
  }

  // ---- Sessions ----

  function selectTab(tab) {
    if (!tab || !model.tabs.includes(tab)) return;
    model.active = tab;
    render();
  }

  function setFocus(pane, take) {
    if (!pane || pane.dead) return;
    const tab = pane.tab;
    const changed = tab.focus !== pane;
    tab.focus = pane;
    if (take && pane.opened) pane.term.focus();
    if (changed) renderMeta();
  }

  function newTab(folder, sandbox, name) {
    const tab = {
      id: ++model.tabSeq, uid: uuid(), name: name || null, sandbox: sandbox || null,
      root: null, focus: null, zoomed: null, cwd: folder || null,
      recorded: false, vmFate: null, vmQuiet: false, vmDone: null,
    };
    const pane = makePane(tab, folder || null);
    tab.root = { type: 'pane', pane };
    tab.focus = pane;
    model.tabs.push(tab);
    model.active = tab;
    render();
    start(pane);
    return tab;
  }

  function newTabFromActive() {
    const tab = model.active;
    let folder = null;
    if (tab && !isWalled(tab)) {
      const pane = liveFocus(tab);
      folder = pane ? pane.info.cwd : tab.cwd;
    }
    return newTab(folder || null, null, null);
  }

  // Columns and rows the pane has at its current size, even before a pending refit ran.
  function cells(pane) {
    let dims = null;
    if (pane.opened && hostUsable(pane)) {
      try { dims = pane.fit.proposeDimensions(); } catch (e) { dims = null; }
    }
    if (dims && Number.isFinite(dims.cols) && Number.isFinite(dims.rows)) return dims;
    return { cols: pane.term.cols, rows: pane.term.rows };
  }

  function fits(pane, dir) {
    const { cols, rows } = cells(pane);
    return dir === 'row' ? Math.floor((cols - 2) / 2) >= 20 : Math.floor((rows - 2) / 2) >= 5;
  }

  async function split(pane, dir) {
    if (!pane || pane.dead) return false;
    if (!fits(pane, dir)) {
      toast(dir === 'row'
        ? `Too narrow to split side by side. Try ${withKey('splitting down', 'split:col')} or + terminal.`
        : `Too short to split down. Try ${withKey('splitting right', 'split:row')} or + terminal.`);
      return false;
    }
    const tab = pane.tab;
    tab.zoomed = null;
    let cwd = null;
    if (pane.ptyId !== null) {
      const info = await ptyInfo(pane.ptyId);
      if (info && info.cwd) cwd = info.cwd;
    }
    if (pane.dead) return false;
    const found = findLeaf(tab.root, pane);
    if (!found) return false;
    const fresh = makePane(tab, cwd || pane.info.cwd);
    replaceNode(tab, found.parent, found.node,
      { type: 'split', dir, ratio: 0.5, a: found.node, b: { type: 'pane', pane: fresh } });
    tab.focus = fresh;
    if (model.active === tab) render(); else renderMeta();
    start(fresh);
    return true;
  }

  async function addTerminal(target) {
    const tab = target || model.active;
    if (!tab || !model.tabs.includes(tab)) return false;
    if (!tab.root) {
      const pane = makePane(tab, tab.cwd);
      tab.root = { type: 'pane', pane };
      tab.focus = pane;
      model.active = tab;
      render();
      start(pane);
      return true;
    }
    if (tab.zoomed) {
      tab.zoomed = null;
      if (model.active === tab) render();
    }
    const order = panesOf(tab).map((pane, i) => {
      const c = cells(pane);
      return { pane, i, size: c.cols * c.rows };
    }).sort((x, y) => y.size - x.size || x.i - y.i);
    for (const { pane } of order) {
      const r = pane.host.getBoundingClientRect();
      const dirs = r.width >= 1.4 * r.height ? ['row', 'col'] : ['col', 'row'];
      for (const dir of dirs) {
        if (fits(pane, dir)) return split(pane, dir);
      }
    }
    toast(`No room for another terminal here. Make the window bigger, ${withKey('hide the sidebar', 'toggleSidebar')}, ` +
      `${withKey('use smaller text', 'font:-1')} or ${withKey('start a new session', 'newTab')}.`);
    return false;
  }

  function focusDir(dir) {
    const tab = model.active;
    if (!tab || tab.zoomed || !tab.focus || tab.focus.dead) return;
    const f = tab.focus.el.getBoundingClientRect();
    const fx = f.left + f.width / 2;
    const fy = f.top + f.height / 2;
    const across = dir === 'left' || dir === 'right';
    let best = null;
    let bestScore = Infinity;
    for (const pane of panesOf(tab)) {
      if (pane === tab.focus) continue;
      const r = pane.el.getBoundingClientRect();
      const side = dir === 'left' ? r.right <= f.left + 2
        : dir === 'right' ? r.left >= f.right - 2
          : dir === 'up' ? r.bottom <= f.top + 2 : r.top >= f.bottom - 2;
      if (!side) continue;
      const dx = Math.abs(r.left + r.width / 2 - fx);
      const dy = Math.abs(r.top + r.height / 2 - fy);
      const score = across ? dx + 2 * dy : dy + 2 * dx;
      if (score < bestScore) { best = pane; bestScore = score; }
    }
    if (best) setFocus(best, true);
  }

  function zoomPane() {
    const tab = model.active;
    if (!tab || !tab.focus) return;
    if (tab.zoomed) tab.zoomed = null;
    else if (panesOf(tab).length >= 2) tab.zoomed = tab.focus;
    else return;
    render();
  }

  function closePane(pane, exited) {
    if (!pane || pane.dead) return;
    const tab = pane.tab;
    const found = findLeaf(tab.root, pane);
    if (!found) { destroy(pane); return; }
    hooks.forgetContents(pane);
    const all = panesOf(tab);
    if (!exited && isVm(tab) && all.length > 1) hooks.vmEndTerminal(pane);
    if (all.length === 1) {
      if (isVm(tab)) {
        recordOnce(tab);
        destroy(pane);
        emptyTab(tab);
        removeTab(tab);
        return;
      }
      if (pane.lastPty !== null || pane.claudePrev.length) hooks.terminalClosed(tab, pane);
      tab.cwd = pane.info.cwd || tab.cwd;
      destroy(pane);
      emptyTab(tab);
    } else {
      const { parent } = found;
      const sibling = parent.a === found.node ? parent.b : parent.a;
      replaceNode(tab, parentOf(tab.root, parent), parent, sibling);
      if (tab.zoomed === pane || panesOf(tab).length < 2) tab.zoomed = null;
      if (pane.lastPty !== null || pane.claudePrev.length) hooks.terminalClosed(tab, pane);
      destroy(pane);
      if (tab.focus === pane) tab.focus = leaves(sibling)[0] || null;
    }
    if (model.active === tab) render(); else refreshSidebar();
  }

  const emptyTab = (tab) => Object.assign(tab, { root: null, focus: null, zoomed: null });

  // Recent keeps a session once, and never an empty one.
  function recordOnce(tab) {
    if (!tab.root || tab.recorded) return;
    tab.recorded = true;
    hooks.recordRecent(tab);
  }

  function closeTab(tab) {
    if (!tab || !model.tabs.includes(tab)) return;
    recordOnce(tab);
    for (const pane of panesOf(tab)) destroy(pane);
    emptyTab(tab);
    removeTab(tab);
  }

  function removeTab(tab) {
    const i = model.tabs.indexOf(tab);
    if (i < 0) return;
    model.tabs.splice(i, 1);
    if (isVm(tab)) hooks.vmSessionClosed(tab);
    if (model.active === tab) model.active = model.tabs[i] || model.tabs[model.tabs.length - 1] || null;
    render();
  }

  function cycleTab(step) {
    const n = model.tabs.length;
    if (n < 2) return;
    const i = Math.max(0, model.tabs.indexOf(model.active));
    selectTab(model.tabs[(i + step + n) % n]);
  }

  function gotoTab(index) {
    const tab = model.tabs[index] || model.tabs[model.tabs.length - 1];
    if (tab) selectTab(tab);
  }

  // ---- Questions before anything running is ended ----

  const ptyInfo = (id) => invoke('pty_info', { id }).then(
    (info) => (info && typeof info === 'object' ? info : null), () => null);

  async function busyNames(panes) {
    const ids = panes.filter((p) => p.ptyId !== null && !p.dead).map((p) => p.ptyId);
    if (!ids.length) return [];
    try {
      const names = await invoke('pty_busy', { ids });
      return Array.isArray(names) ? names.map(String) : [];
    } catch (e) {
      return [];
    }
  }

  const them = (names) => (names.length === 1 ? 'it' : 'them');

  async function askBusy(names, title, end, ok) {
    if (!names.length) return true;
    return askConfirm({ title, body: `${running(names)} ${end} ${them(names)}.`, items: names, ok });
  }

  async function requestClosePane(pane) {
    if (!pane || pane.dead) return;
    const tab = pane.tab;
    if (isVm(tab) && panesOf(tab).length > 1) {
      const yes = await askConfirm({
        title: 'Close this VM terminal?', body: 'Anything running in it inside the VM stops.', ok: 'Close Terminal',
      });
      if (!yes) return;
    } else if (isVm(tab)) {
      if (!(await hooks.askVmFate([tab]))) return;
    } else {
      const names = await busyNames([pane]);
      if (pane.dead) return;
      if (!(await askBusy(names, 'Close this pane?', 'Closing the pane will end', 'Close Pane'))) return;
    }
    closePane(pane, false);
  }

  async function requestCloseTab(tab) {
    if (!tab || !model.tabs.includes(tab)) return;
    if (isVm(tab)) {
      if (!(await hooks.askVmFate([tab]))) return;
    } else {
      const names = await busyNames(panesOf(tab));
      if (!model.tabs.includes(tab)) return;
      if (!(await askBusy(names, 'Close this session?', 'Closing the session will end', 'Close Session'))) return;
    }
    closeTab(tab);
  }

  async function requestCloseWindow() {
    const vms = model.tabs.filter(isVm);
    if (vms.length && !(await hooks.askVmFate(vms))) return;
    const names = await busyNames(model.tabs.flatMap(panesOf));
    if (!(await askBusy(names, 'Close this window?', 'Closing the window will end', 'Close Window'))) return;
    for (const tab of model.tabs) {
      recordOnce(tab);
      if (isVm(tab)) {
        tab.vmQuiet = true;
        hooks.vmSessionClosed(tab);
      }
    }
    appWindow.close().catch(() => {});
  }

  async function confirmQuit() {
    let names = [];
    try { names = await invoke('pty_busy_all'); } catch (e) { names = []; }
    if (!Array.isArray(names)) names = [];
    if (names.length) {
      const yes = await askConfirm({
        title: 'Quit Ombrel Terminal?',
        body: `${running(names)} Quitting will end ${them(names)}. Your windows and tabs will be back next time.`,
        items: names,
        ok: 'Quit',
      });
      if (!yes) return;
    }
    invoke('quit_app').catch(() => {});
  }

  // ---- Titles and folders ----

  let refreshing = false;
  async function refreshInfo() {
    if (refreshing || document.hidden) return;
    refreshing = true;
    try {
      const wanted = [];
      for (const tab of model.tabs) {
        if (tab === model.active) wanted.push(...panesOf(tab));
        else if (tab.focus) wanted.push(tab.focus);
      }
      await Promise.all(wanted.filter((p) => p.ptyId !== null && !p.dead).map(async (pane) => {
        const info = await ptyInfo(pane.ptyId);
        if (!info || pane.dead) return;
        if (typeof info.process === 'string' && info.process) pane.info.process = info.process;
        if (typeof info.cwd === 'string' && info.cwd) pane.info.cwd = info.cwd;
        if (info.process === 'claude') pane.sawClaude = true;
      }));
      renderMeta();
    } finally {
      refreshing = false;
    }
  }

  // What later parts of the page plug in: docking, renames, themes, Recent, saved contents and
  // the VM questions. Until they do, each does the least that keeps the window sound.
  const hooks = {
    rename: () => {},
    dockStart: () => {},
    themes: null,
    closePickerFor: () => {},
    restoreContents: async () => {},
    forgetContents: () => {},
    recordRecent: () => {},
    terminalClosed: () => {},
    vmEndTerminal: () => {},
    vmSessionClosed: () => {},
    askVmFate: async () => true,
    sandboxSummary: () => 'SANDBOX',
  };

  window.OTFocusedPty = () => {
    const pane = focusedPane();
    return pane ? pane.ptyId : null;
  };

  // ---- Window chrome ----

  const on = (id, type, fn) => {
    const el = byId(id);
    if (el) el.addEventListener(type, fn);
  };

  function wireChrome() {
    on('btn-close', 'click', () => sessions.requestCloseWindow());
    on('btn-min', 'click', () => runCommand('minimize'));
    on('btn-zoom', 'click', () => runCommand('zoomWindow'));
    on('btn-new-tab', 'click', () => runCommand('newTab'));
    on('btn-new-sandbox', 'click', () => runCommand('newSandbox'));
    on('btn-theme', 'click', () => runCommand('themePicker'));
    on('btn-audit', 'click', () => runCommand('audit'));
    on('btn-help', 'click', () => runCommand('help'));

    const help = byId('help');
    if (help) {
      help.addEventListener('mousedown', (e) => { if (e.target === help) help.hidden = true; });
      window.addEventListener('keydown', (e) => {
        if (e.key === 'Escape' && !help.hidden) { help.hidden = true; e.preventDefault(); }
      });
    }

    // The page's own menus stand in for the browser's everywhere.
    document.addEventListener('contextmenu', (e) => e.preventDefault());

    const blurred = (off) => document.body.classList.toggle('window-blurred', off);
    window.addEventListener('blur', () => blurred(true));
    window.addEventListener('focus', () => blurred(false));
    blurred(!document.hasFocus());

    const checkFullscreen = () => {
      appWindow.isFullscreen().then((full) => full === true, () => false)
        .then((full) => root.classList.toggle('fullscreen', full));
    };
    window.addEventListener('resize', checkFullscreen);
    checkFullscreen();
  }

  // Status-bar hints follow the bindings; a command without one shows no hint.
  function paintHints() {
    const reg = registry();
    if (reg && typeof reg.refreshHints === 'function') {
      reg.refreshHints();
      return;
    }
    for (const kbd of document.querySelectorAll('kbd[data-cmd-keys]')) {
      const keys = reg && typeof reg.shortcut === 'function' ? reg.shortcut(kbd.dataset.cmdKeys) || '' : '';
      kbd.textContent = keys;
      const hint = kbd.closest('.hint') || kbd;
      hint.hidden = !keys;
    }
  }

  // ---- Options the terminals start with ----

  const DEFAULT_FONT = Object.freeze({
    family: 'JetBrains Mono', size: 13, lineHeight: 1.18, boldWeight: 700, ligatures: false,
  });
  const fontRules = {
    font_family: (v) => typeof v === 'string' && v.length >= 1 && [...v].length <= 64 && v === v.trim() &&
      !v.startsWith('.') && !v.includes('  ') && /^[\p{L}\p{N} \-_.&+()]+$/u.test(v),
    font_size: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 8 && v <= 32 && Number.isInteger(v * 2),
    line_height: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 1 && v <= 2 &&
      Math.abs(v * 100 - Math.round(v * 100)) < 1e-9,
    font_bold_weight: (v) => [500, 600, 700, 800].includes(v),
    font_ligatures: (v) => typeof v === 'boolean',
  };
  const fontField = {
    font_family: 'family', font_size: 'size', line_height: 'lineHeight',
    font_bold_weight: 'boldWeight', font_ligatures: 'ligatures',
  };

  const terminalOptions = {
    scrollback: 50000,
    restoreContents: true,
    font: { ...DEFAULT_FONT },
  };

  const scrollbackRule = (v) => {
    const panel = window.OTOptions;
    if (panel && typeof panel.scrollbackRule === 'function') return panel.scrollbackRule(v);
    return 50000;
  };

  function takeOptions(options) {
    terminalOptions.scrollback = scrollbackRule(options.scrollback);
    terminalOptions.restoreContents = options.restore_contents !== false;
    for (const [key, field] of Object.entries(fontField)) {
      if (key in options && fontRules[key](options[key])) terminalOptions.font[field] = options[key];
    }
  }

  // Versions 0.1.3 and earlier kept the font size in the page; it moves into the options once.
  function migrateFontSize(options) {
    const stored = storage.get('ot.font');
    if (stored === null) return;
    const size = stored.trim() === '' ? NaN : Number(stored);
    if (fontRules.font_size(size) && !('font_size' in options) && size !== DEFAULT_FONT.size) {
      terminalOptions.font.size = size;
      invoke('options_set', { key: 'font_size', value: size }).catch(() => {});
    }
    storage.remove('ot.font');
  }

  function onOptionChanged(payload) {
    if (!payload || typeof payload !== 'object') return;
    const { key, value } = payload;
    if (key === 'scrollback') {
      terminalOptions.scrollback = scrollbackRule(value);
      sessions.applyScrollback(terminalOptions.scrollback);
    } else if (key === 'restore_contents') {
      terminalOptions.restoreContents = value !== false;
      sessions.keepContents(terminalOptions.restoreContents);
    } else if (key === 'recent_expire_days') {
      sessions.refreshRecent();
    } else if (key in fontField && fontRules[key](value)) {
      const field = fontField[key];
      if (terminalOptions.font[field] !== value) {
        terminalOptions.font[field] = value;
        sessions.applyFont(terminalOptions.font);
      }
    }
  }

  // ---- Fonts ----

  const CHROME_FACES = ['500 13px "JetBrains Mono"', '700 16px "Chakra Petch"'];

  async function loadFonts() {
    const { family, size, boldWeight } = terminalOptions.font;
    const faces = [
      `400 ${size}px "${family}"`, `${boldWeight} ${size}px "${family}"`,
      `italic 400 ${size}px "${family}"`, `italic ${boldWeight} ${size}px "${family}"`,
      ...CHROME_FACES,
    ];
    // A face that never settles must not hold the window up.
    await Promise.race([
      Promise.all(faces.map((face) => document.fonts.load(face).catch(() => null))),
      sleep(3000),
    ]);
    document.fonts.addEventListener('loadingdone', () => sessions.refreshGlyphs());
  }

  const chromeFontsLoaded = () => CHROME_FACES.every((face) => {
    try { return document.fonts.check(face); } catch (e) { return false; }
  });

  // ---- Boot ----

  const state = { booted: false, restored: false };

  const domReady = new Promise((resolve) => {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', resolve, { once: true });
    else resolve();
  });

  const settle = (promise) => Promise.resolve(promise).catch(() => {});

  async function boot() {
    // Every page script has run by now, so their globals are in place.
    await domReady;
    registerCommands();
    wireChrome();

    // 1. The command table and bindings, so hints and tooltips show bindings from the start.
    const reg = registry();
    if (reg && reg.ready) await settle(reg.ready);
    paintHints();
    if (reg && typeof reg.onChange === 'function') reg.onChange(paintHints);

    // 2. The person's themes.
    if (window.OTUserThemes && window.OTUserThemes.ready) await settle(window.OTUserThemes.ready);

    // 3. The stored theme as a preview (the theme table arrives with themes.js; until then the
    // style sheet's keld shows), and the sidebar as it was left.
    const sidebar = byId('sidebar');
    if (sidebar) sidebar.classList.toggle('collapsed', storage.get('ot.sidebar') === '0');

    // 4. Nothing below runs before the terms are accepted: no shell, no restore.
    if (window.OTTerms) await window.OTTerms.gate();

    // 5. Options the terminals need before the first one exists.
    let options = {};
    try {
      const answer = await invoke('options_get');
      if (answer && typeof answer === 'object' && !Array.isArray(answer)) options = answer;
    } catch (e) { /* no options: the defaults */ }
    takeOptions(options);
    shell.event.listen('options-changed', (event) => onOptionChanged(event.payload)).catch(() => {});

    // 6.
    migrateFontSize(options);

    // 7.
    await loadFonts();

    // 8. The saved sessions, else a new one.
    let restored = false;
    try {
      restored = (await sessions.restore()) === true;
    } catch (e) {
      console.error('Ombrel: restoring the saved session failed', e);
    }
    state.restored = restored;
    if (!restored) sessions.newTab();

    // 9.
    state.booted = true;
    setInterval(refreshInfo, 1500);
    // Reduce motion and Increase contrast reach every terminal as soon as they change.
    for (const query of ['(prefers-reduced-motion: reduce)', '(prefers-contrast: more)']) {
      try { window.matchMedia(query).addEventListener('change', renderMeta); } catch (e) { /* not followed */ }
    }
    sessions.scheduleSave();
    sessions.refreshRecent();

    // 10.
    const plan = window.__OT_SMOKE__;
    if (plan === 'bench' || plan === 'bench-full') {
      bench(plan === 'bench-full');
    } else if (plan === 'updates') {
      if (window.OTUpdates && typeof window.OTUpdates.smoke === 'function') window.OTUpdates.smoke();
    } else if (plan !== undefined && plan !== 'idle' && plan !== 'terms') {
      smoke(restored);
    }
  }

  // ---- The main self-test ----

  const px = (value) => Math.round(parseFloat(value) * 100) / 100;
  const rect = (el) => el.getBoundingClientRect();
  const colour = (el, prop) => getComputedStyle(el)[prop];

  // One self-test step's checks: `expect` notes a failed one by name, `done` files the names
  // under details[key] and answers whether every check passed.
  function checklist(details, key) {
    const failed = [];
    return {
      expect: (what, ok) => { if (!ok) failed.push(what); return !!ok; },
      done: () => { if (failed.length) details[key] = failed; return failed.length === 0; },
    };
  }

  // Sizes, drag regions and the look that only a real window shows.
  function smokeLayout(details) {
    const { expect, done } = checklist(details, 'layoutFailed');
    const frame = byId('frame');
    const cs = (el) => getComputedStyle(el);
    expect('frame', cs(frame).borderTopLeftRadius === '12px' && cs(frame).borderTopWidth === '1px' &&
      cs(frame).position === 'fixed' && cs(frame).flexDirection === 'column');
    const titlebar = document.querySelector('.titlebar');
    expect('titlebar', px(rect(titlebar).height) === 46 && cs(titlebar).columnGap === '16px');
    const statusbar = document.querySelector('.statusbar');
    expect('statusbar', px(rect(statusbar).height) === 28 && cs(statusbar).fontSize === '11.5px');
    const sidebar = byId('sidebar');
    expect('sidebar', sidebar.classList.contains('collapsed') || px(rect(sidebar).width) === 248);
    expect('workspace', cs(byId('workspace')).paddingTop === '10px');
    expect('body-font', cs(document.body).fontFamily.startsWith('Inter') && cs(document.body).fontSize === '13px');
    const mark = document.querySelector('.brand-mark');
    expect('brand', cs(mark).fontFamily.startsWith('"Chakra Petch"') && cs(mark).fontWeight === '700' &&
      cs(mark).fontSize === '16px' && cs(mark).letterSpacing === '3.84px');

    // The traffic lights: 12 px circles 8 px apart, coloured while the window has the focus.
    const lights = ['btn-close', 'btn-min', 'btn-zoom'].map(byId);
    expect('lights-size', lights.every((b) => px(rect(b).width) === 12 && px(rect(b).height) === 12 &&
      cs(b).borderTopLeftRadius === '50%'));
    expect('lights-gap', px(rect(lights[1]).left - rect(lights[0]).right) === 8);
    const wasBlurred = document.body.classList.contains('window-blurred');
    document.body.classList.remove('window-blurred');
    const lit = lights.map((b) => colour(b, 'backgroundColor'));
    document.body.classList.add('window-blurred');
    const line = colour(titlebar, 'borderBottomColor');
    const grey = lights.map((b) => colour(b, 'backgroundColor'));
    document.body.classList.toggle('window-blurred', wasBlurred);
    expect('lights-colours', lit.join() === 'rgb(255, 95, 87),rgb(254, 188, 46),rgb(40, 200, 64)');
    expect('lights-blurred', grey.every((c) => c === line));

    // A press on the brand's words or the title lands on the drag region itself; buttons don't.
    const at = (el) => { const r = rect(el); return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); };
    expect('drag-brand', at(mark) === document.querySelector('.brand'));
    expect('drag-title', at(byId('title-center')) === byId('title-center'));
    expect('drag-buttons', at(lights[0]) === lights[0] && !lights[0].hasAttribute('data-ot-drag-region'));

    // [hidden] wins over every display rule; the hints stay at this width.
    const agents = byId('status-agents');
    expect('hidden-wins', agents.hidden && cs(agents).display === 'none');
    const hints = [...document.querySelectorAll('.statusbar .hint')].filter((h) => !h.hidden);
    expect('hints-wide', window.innerWidth < 900 || hints.every((h) => cs(h).display !== 'none'));

    // Stacking: the confirmation sits above the other overlays.
    expect('stacking', cs(byId('help')).zIndex === '10' && cs(byId('confirm')).zIndex === '11');

    return done();
  }

  // The live regions, the toast's place and the confirmation dialog over a real overlay.
  async function smokeA11y(details) {
    const { expect, done } = checklist(details, 'a11yFailed');
    const polite = byId('sr-polite');
    const alert = byId('sr-alert');
    expect('regions', polite.getAttribute('aria-live') === 'polite' && alert.getAttribute('aria-live') === 'assertive' &&
      polite.getBoundingClientRect().width <= 1);

    toast('Self-test toast');
    await sleep(120);
    const t = byId('toast');
    const tr = rect(t);
    expect('toast', t.parentElement === byId('frame') && getComputedStyle(t).zIndex === '12' &&
      Math.abs(innerHeight - tr.bottom - 40) <= 2 && Math.abs(tr.left + tr.width / 2 - innerWidth / 2) <= 2 &&
      polite.textContent === 'Self-test toast');
    toast('Self-test toast');
    const emptied = polite.textContent === '';
    await sleep(120);
    expect('toast-twice', emptied && polite.textContent === 'Self-test toast');
    toast('Self-test error', { error: true });
    await sleep(120);
    expect('toast-error', t.classList.contains('error') && alert.textContent === 'Self-test error');
    t.hidden = true;

    // A confirmation asked while another overlay is open shows above it, Cancel focused.
    const help = byId('help');
    help.hidden = false;
    const answer = askConfirm({ title: 'Self-test?', body: 'Checking the dialog.', items: ['vim', 'vim', 'less'], ok: 'Quit' });
    const again = askConfirm({ title: 'Another?' });
    await sleep(50);
    const cancel = byId('confirm-cancel');
    const centre = rect(byId('confirm').querySelector('.dialog'));
    expect('confirm-top', document.elementFromPoint(centre.left + 10, centre.top + 10).closest('#confirm') !== null);
    expect('confirm-focus', document.activeElement === cancel);
    expect('confirm-items', byId('confirm-list').children.length === 2 && again === answer);
    byId('confirm').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect('confirm-escape', (await answer) === false && byId('confirm').hidden);
    help.hidden = true;

    return done();
  }

  // The Options panel in the real window: its frame, placement, focus and a store round trip.
  async function smokeOptions(details) {
    const panel = window.OTOptions;
    const { expect, done } = checklist(details, 'optionsFailed');
    if (!panel) return false;
    const before = byId('btn-help');
    before.focus();
    let changed = null;
    const unlisten = await shell.event.listen('options-changed', (e) => { changed = e.payload; });
    try {
      panel.open('sessions');
      // The panel places the focus once it is laid out; a loaded machine takes longer.
      await waitFor(() => document.activeElement === byId('opt-recent-expire'), 3000);
      await sleep(50);
      const overlay = byId('options');
      const dialog = overlay.querySelector('.dialog');
      const dr = rect(dialog);
      expect('open', panel.isOpen() && !overlay.hidden && panel.tab() === 'terminals');
      expect('size', Math.abs(dr.width - Math.min(820, innerWidth * 0.94)) <= 1.5 &&
        Math.abs(dr.height - Math.min(560, innerHeight * 0.88)) <= 1.5);
      const section = byId('opt-sessions');
      const main = section.closest('.opt-main');
      expect('scrolled', Math.abs(rect(section).top - rect(main).top - 4) <= 1.5 || main.scrollTop === 0);
      expect('focus', document.activeElement === byId('opt-recent-expire'));
      const side = overlay.querySelector('.opt-side');
      expect('columns', px(rect(side).width) === 184 && getComputedStyle(main).overflowY === 'auto');

      // Search: the Scrollback row under Terminals; Enter focuses the field.
      const search = byId('opt-search');
      search.focus();
      search.value = 'scrollback';
      search.dispatchEvent(new Event('input', { bubbles: true }));
      await sleep(50);
      expect('search', !byId('opt-results').hidden && byId('opt-results').textContent.includes('Scrollback'));
      search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      await sleep(100);
      const field = byId('opt-scrollback');
      expect('search-enter', document.activeElement === field);

      // The scrollback rule on the way to the real store.
      field.value = '999';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      expect('note', byId('opt-scrollback-note').textContent ===
        'Scrollback is between 1,000 and 250,000 lines: 1,000 will be used.' && !byId('opt-scrollback-note').hidden);
      field.dispatchEvent(new Event('change', { bubbles: true }));
      for (let i = 0; i < 40 && !(changed && changed.key === 'scrollback'); i++) await sleep(50);
      const stored = await invoke('options_get');
      expect('stored', stored.scrollback === 1000 && changed && changed.value === 1000 && field.value === '1000');

      // Esc closes the panel and gives the focus back.
      overlay.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      await sleep(50);
      expect('close', !panel.isOpen() && overlay.hidden && document.activeElement === before);
    } finally {
      if (panel.isOpen()) panel.close();
      unlisten();
    }
    return done();
  }

  // Self-checks of the page files that have one, each adding its result.
  async function pageChecks(report) {
    const owners = [
      ['userThemesOk', 'OTUserThemes'], ['fontsOk', 'OTFonts'], ['promptsOk', 'OTPrompts', 'prompts'],
    ];
    for (const [flag, name, detail] of owners) {
      const owner = window[name];
      if (!owner || typeof owner.smoke !== 'function') continue;
      try {
        const result = await owner.smoke(smokeContext);
        report[flag] = result === true || !!(result && result.ok === true);
        if (detail) report[detail] = result;
        else if (!report[flag]) report[flag + 'Detail'] = result;
      } catch (e) {
        report[flag] = false;
        report[flag + 'Detail'] = messageOf(e);
      }
    }
  }

  // ---- Self-test of sessions, panes and key dispatch ----

  async function waitFor(test, ms, step) {
    const end = Date.now() + (ms || 8000);
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) return false;
      await sleep(step || 50);
    }
  }

  const bufferLines = (term) => {
    const buf = term.buffer.active;
    const out = [];
    for (let i = 0; i < buf.length; i++) {
      const line = buf.getLine(i);
      if (line) out.push(line.translateToString(true));
    }
    return out;
  };
  const shows = (pane, text) => bufferLines(pane.term).some((l) => l.includes(text));
  const shellUp = (pane) => waitFor(() => pane.dead || pane.ptyId !== null, 30000).then(() => pane.ptyId !== null);
  const typeInto = (pane, text) => invoke('pty_write', { id: pane.ptyId, data: text });
  const toastText = () => { const t = byId('toast'); return t && !t.hidden ? t.textContent : ''; };

  const smokeContext = {
    async open() {
      const tab = newTab(null, null, null);
      const pane = tab.focus;
      await shellUp(pane);
      return { term: pane.term, type: (text) => typeInto(pane, text) };
    },
  };

  async function smokeSessions(report, details) {
    const { expect, done } = checklist(details, 'sessionsFailed');
    const tab = model.active;
    const first = tab && tab.focus;
    expect('first', first && (await shellUp(first)));

    // Split right, then down: the second split lands below the new right-hand pane.
    await split(first, 'row');
    const right = tab.focus;
    await split(right, 'col');
    const below = tab.focus;
    expect('split', panesOf(tab).length === 3 && tab.root.dir === 'row' && tab.root.b.dir === 'col' &&
      tab.root.b.a.pane === right && tab.root.b.b.pane === below);
    expect('split-started', await waitFor(() => panesOf(tab).every((p) => p.ptyId !== null), 30000));
    await sleep(900);
    report.strayMark = panesOf(tab).every((p) => !bufferLines(p.term).some((l) => l.trim() === '%'));
    expect('multi', byId('workspace').classList.contains('multi'));

    // Typed text reaches the shell and its output the widget.
    setFocus(first, true);
    await typeInto(first, "printf 'OMBREL_SMOKE_%s\\n' 42; printf '\\033[35mpurple\\033[0m\\n'\r");
    expect('typed', await waitFor(() => shows(first, 'OMBREL_SMOKE_42'), 30000));

    // Closing the focused pane of three: the first leaf of its sibling subtree takes the focus.
    setFocus(below, false);
    closePane(below, false);
    expect('focus-close', tab.focus === right && panesOf(tab).length === 2 && below.dead);

    // Zoom shows one pane and its badge; again restores the split.
    zoomPane();
    const zoomed = byId('workspace').querySelectorAll('.pane');
    expect('zoom', tab.zoomed === right && zoomed.length === 1 && !right.badge.hidden &&
      !byId('workspace').classList.contains('multi'));
    zoomPane();
    expect('unzoom', !tab.zoomed && byId('workspace').querySelectorAll('.pane').length === 2 && right.badge.hidden);

    // A new session: busy checks on an idle shell and during a sleep.
    const second = newTabFromActive();
    const lone = second.focus;
    expect('new-session', model.active === second && model.tabs.length === 2 && (await shellUp(lone)));
    // A loaded machine can take seconds to bring the first prompt up.
    await waitFor(() => window.OTPrompts && window.OTPrompts.lines(lone.term).length > 0, 30000);
    await sleep(300);
    const idle = await busyNames([lone]);
    await typeInto(lone, 'sleep 30\r');
    let busy = [];
    for (let i = 0; i < 150 && !busy.includes('sleep'); i++) {
      busy = await busyNames([lone]);
      if (!busy.includes('sleep')) await sleep(100);
    }
    await typeInto(lone, '\x03');
    expect('busy', idle.length === 0 && busy.includes('sleep'));
    details.busy = { idle, busy };

    // Tiling: the only pane splits side by side when wide enough, else below.
    const r = lone.host.getBoundingClientRect();
    const want = r.width >= 1.4 * r.height ? (fits(lone, 'row') ? 'row' : 'col') : (fits(lone, 'col') ? 'col' : 'row');
    await addTerminal(second);
    expect('tiling', second.root.type === 'split' && second.root.dir === want);
    details.tiling = { width: Math.round(r.width), height: Math.round(r.height), dir: second.root.dir };

    // Splitting right until it can't: the refusal names the other way with its shortcut.
    let refused = null;
    for (let i = 0; i < 8 && !refused; i++) {
      const pane = second.focus;
      await nextFrame();
      await nextFrame();
      if (!fits(pane, 'row')) {
        const count = panesOf(second).length;
        const ok = await split(pane, 'row');
        refused = { ok, count, after: panesOf(second).length, text: toastText(), cols: cells(pane).cols };
      } else {
        await split(pane, 'row');
      }
    }
    expect('refused', refused && refused.ok === false && refused.after === refused.count &&
      refused.text === `Too narrow to split side by side. Try ${withKey('splitting down', 'split:col')} or + terminal.` &&
      Math.floor((refused.cols - 2) / 2) < 20);
    details.refused = refused;

    // Focus by direction between the two panes of the first session.
    selectTab(tab);
    setFocus(right, true);
    focusDir('left');
    expect('focus-dir', tab.focus === first);

    report.tabs = model.tabs.length;
    report.panes = allPanes().length;
    report.cols = first.term.cols;
    report.rows = first.term.rows;
    return done();
  }

  // A chord and a modifier+wheel burst through the real registry and window listeners.
  async function smokeDispatch(details) {
    const reg = registry();
    const { expect, done } = checklist(details, 'dispatchFailed');
    if (!reg || typeof reg.check !== 'function') return false;
    const counts = { chord: 0, wheel: 0 };
    try {
      reg.implement({ scrollTop: () => { counts.chord++; }, scrollBottom: () => { counts.wheel++; } });
      await reg.addBinding('scrollTop', reg.check('scrollTop', 'Cmd+K Cmd+J'));
      await reg.addBinding('scrollBottom', reg.check('scrollBottom', 'Cmd+WheelDown'));
      const pane = focusedPane();
      if (pane) pane.term.focus();
      const target = document.activeElement || document.body;
      const key = (code, key) => target.dispatchEvent(new KeyboardEvent('keydown', {
        code, key, metaKey: true, bubbles: true, cancelable: true,
      }));
      key('KeyK', 'k');
      const pending = byId('chord-hint');
      expect('chord-pending', pending && !pending.hidden);
      key('KeyJ', 'j');
      expect('chord', counts.chord === 1);

      const at = pane ? pane.host : byId('workspace');
      let last = Date.now();
      let gap = 0;
      for (let i = 0; i < 35; i++) {
        at.dispatchEvent(new WheelEvent('wheel', {
          deltaY: 10, deltaMode: 0, metaKey: true, bubbles: true, cancelable: true,
        }));
        await sleep(5);
        gap = Math.max(gap, Date.now() - last);
        last = Date.now();
      }
      // A stalled page can split the stroke in two; the count only means something without one.
      expect('wheel', gap >= 250 || counts.wheel === 4);
      details.dispatch = { counts, gap };
    } finally {
      // The run started from the defaults; its stand-in actions end with it.
      try { await reg.resetAll(); } catch (e) { /* nothing was saved */ }
    }
    return done();
  }

  // Closing a session's last terminal keeps the session; closing every session keeps the
  // window; a new session starts from the empty state.
  async function smokeEmpty(details) {
    const { expect, done } = checklist(details, 'emptyFailed');
    const tab = newTab(null, null, null);
    await shellUp(tab.focus);
    closePane(tab.focus, false);
    const ws = byId('workspace');
    expect('empty-session', model.tabs.includes(tab) && !tab.root &&
      ws.textContent.includes('No terminals in this session'));
    await addTerminal(tab);
    expect('refilled', tab.root && (await shellUp(tab.focus)));
    for (const t of [...model.tabs]) closeTab(t);
    expect('no-sessions', model.tabs.length === 0 && ws.textContent.includes('No sessions open') &&
      document.title === 'Ombrel Terminal');
    const fresh = newTabFromActive();
    expect('new-after-empty', model.tabs.length === 1 && (await shellUp(fresh.focus)));
    return done();
  }

  // ---- The output benchmark (its own self-test plan) ----
  // The same bytes through the whole app path (shell, PTY, reader, bridge, widget) and written
  // straight into a second widget; the typing latency at the page; and a flood that must arrive
  // whole and stop at once on Ctrl-C. The runner samples memory and judges the figures.

  async function bench(full) {
    const MiB = 1024 * 1024;
    const sizes = full ? { output: 64 * MiB, flood: 256 * MiB } : { output: 8 * MiB, flood: 32 * MiB };
    const LINE = 64;  // "yes" lines of 63 characters and a newline; the PTY adds a CR to each
    const text = 'ombrel-bench-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKL';
    const result = { full, sizes };
    let report;
    try {
      await sleep(800);
      const tab = model.active;
      const pane = tab && tab.focus;
      if (!pane || !(await shellUp(pane))) throw new Error('no shell to measure');
      setFocus(pane, true);
      let prompts = 0;
      pane.term.parser.registerOscHandler(133, (data) => {
        if (data === 'A' || data.startsWith('A;')) prompts++;
        return false;
      });
      const promptAfter = async (count, ms) => waitFor(() => prompts > count, ms, 2);
      const run = async (line, ms) => {
        const before = prompts;
        await typeInto(pane, line + '\r');
        return promptAfter(before, ms);
      };
      await promptAfter(0, 10000);
      // Files made by the shell itself, so the producer is plain cat.
      if (!(await run(`ot_out=$(mktemp); ot_flood=$(mktemp); yes '${text}' | head -c ${sizes.output} > "$ot_out"; ` +
        `yes '${text}' | head -c ${sizes.flood} > "$ot_flood"; clear`, 120000))) throw new Error('no files to read');
      await sleep(300);

      // 1. Throughput through the app, chunks kept for the direct write.
      const chunks = [];
      let parsed = 0;
      pane.tap = (data) => { parsed += data.length; chunks.push(data); };
      const expected = sizes.output + sizes.output / LINE;
      let t0 = performance.now();
      if (!(await run('cat "$ot_out"', 300000))) throw new Error('the output run did not end');
      const appMs = performance.now() - t0;
      pane.tap = null;
      result.appParsed = parsed;
      result.appWhole = parsed >= expected;
      result.chunks = chunks.length;
      result.meanChunk = Math.round(parsed / Math.max(1, chunks.length));

      // 2. The same chunks straight into a second widget of the same size.
      const host = document.createElement('div');
      const r = pane.host.getBoundingClientRect();
      host.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:-1`;
      document.body.append(host);
      const direct = new window.Terminal({
        fontFamily: fontStack(terminalOptions.font.family), fontSize: terminalOptions.font.size,
        lineHeight: terminalOptions.font.lineHeight, scrollback: terminalOptions.scrollback, allowProposedApi: true,
      });
      direct.open(host);
      try { direct.loadAddon(new window.WebglAddon.WebglAddon()); } catch (e) { /* DOM renderer, as the pane */ }
      direct.resize(pane.term.cols, pane.term.rows);
      await sleep(200);
      t0 = performance.now();
      // Paced like the channel: xterm.js drops input beyond its own buffer's limit.
      await new Promise((resolve) => {
        let next = 0;
        let inFlight = 0;
        const pump = () => {
          while (next < chunks.length && inFlight < 256 * 1024) {
            const chunk = chunks[next++];
            inFlight += chunk.length;
            direct.write(chunk, () => {
              inFlight -= chunk.length;
              if (next >= chunks.length && inFlight === 0) resolve(); else pump();
            });
          }
        };
        if (chunks.length) pump(); else resolve();
      });
      const directMs = performance.now() - t0;
      direct.dispose();
      host.remove();
      chunks.length = 0;
      const rate = (ms) => Math.round((sizes.output / MiB) / (ms / 1000) * 10) / 10;
      Object.assign(result, {
        appMs: Math.round(appMs), directMs: Math.round(directMs),
        appMiBs: rate(appMs), directMiBs: rate(directMs),
        ratio: Math.round((directMs / appMs) * 100) / 100,
      });
      await run('clear', 10000);
      await sleep(300);

      // 3. Keystroke to echo at the page: a key through the widget, until its echo is parsed.
      const times = [];
      let echoed = null;
      pane.tap = () => { if (echoed) echoed(); };
      for (let i = 0; i < 500; i++) {
        if (i && i % 50 === 0) {
          await typeInto(pane, '\x15');
          await sleep(30);
        }
        const start = performance.now();
        const seen = new Promise((resolve) => { echoed = resolve; });
        pane.term.input('a', true);
        const got = await Promise.race([seen.then(() => true), sleep(2000).then(() => false)]);
        if (!got) throw new Error('a key was not echoed');
        times.push(performance.now() - start);
        echoed = null;
      }
      pane.tap = null;
      await typeInto(pane, '\x15');
      times.sort((a, b) => a - b);
      const at = (q) => Math.round(times[Math.min(times.length - 1, Math.floor(q * times.length))] * 100) / 100;
      Object.assign(result, { keys: times.length, echoMedianMs: at(0.5), echoP99Ms: at(0.99) });
      await run('clear', 10000);

      // 4. The flood: whole, with the memory sampled by the runner between the marks.
      await sleep(1000);
      result.idleFrom = Date.now() - 1000;
      result.idleTo = Date.now();
      parsed = 0;
      pane.tap = (data) => { parsed += data.length; };
      result.floodFrom = Date.now();
      const floodExpected = sizes.flood + sizes.flood / LINE;
      t0 = performance.now();
      if (!(await run('cat "$ot_flood"', 600000))) throw new Error('the flood did not end');
      result.floodTo = Date.now();
      result.floodMs = Math.round(performance.now() - t0);
      pane.tap = null;
      result.floodParsed = parsed;
      result.floodWhole = parsed >= floodExpected && parsed < floodExpected + 65536;
      await run('clear', 10000);

      // 5. Ctrl-C in the middle of a flood brings the prompt back.
      const before = prompts;
      await typeInto(pane, 'cat "$ot_flood"\r');
      await sleep(full ? 1500 : 400);
      const streaming = prompts === before;
      t0 = performance.now();
      await typeInto(pane, '\x03');
      const back = await promptAfter(before, 10000);
      result.ctrlCMs = back ? Math.round(performance.now() - t0) : null;
      result.ctrlCStreaming = streaming;
      await run('rm -f "$ot_out" "$ot_flood"; clear', 10000);
      result.rendererName = model.renderer;
      report = { ok: result.appWhole && result.floodWhole && result.ctrlCMs !== null, bench: result };
    } catch (e) {
      report = { ok: false, error: messageOf(e), bench: result };
    }
    await invoke('smoke_report', { report: JSON.stringify(report) });
  }

  async function smoke(restored) {
    let report;
    try {
      await sleep(1200);
      const details = {};
      const checks = {};
      checks.layoutOk = smokeLayout(details);
      checks.a11yOk = await smokeA11y(details);
      report = {
        restored,
        fontLoaded: chromeFontsLoaded(),
        commands: registry() && typeof registry().list === 'function' ? registry().list().length : 0,
        tabs: 0,
        panes: 0,
      };
      checks.sessionsOk = await smokeSessions(report, details);
      checks.dispatchOk = await smokeDispatch(details);
      report.renderer = model.renderer;
      checks.optionsTabsOk = await smokeOptions(details);
      checks.emptyOk = await smokeEmpty(details);
      Object.assign(report, checks, details);
      await pageChecks(report);
      const flags = Object.keys(report).filter((k) => k.endsWith('Ok'));
      report.ok = report.fontLoaded === true && report.strayMark === true && flags.every((k) => report[k] === true);
      const hold = Number.isFinite(window.__OT_SMOKE_HOLD__) ? window.__OT_SMOKE_HOLD__ : 2500;
      await sleep(hold);
    } catch (e) {
      report = { ok: false, error: messageOf(e) };
    }
    await invoke('smoke_report', { report: JSON.stringify(Object.assign({ ok: false }, report)) });
  }

  // ---- For the other page files ----

  window.OTAnnounce = announce;
  window.OTToast = toast;
  window.OTConfirm = askConfirm;
  window.OTRunning = running;

  boot();
})();
