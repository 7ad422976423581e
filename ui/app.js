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
  // What boot, the chrome and the quit question need from the sessions of this window. Until the
  // sessions and panes are built the window has none: nothing to restore, save or ask about.
  const sessions = {
    restore: async () => false,        // rebuilds the saved sessions; true when any came back
    newTab: () => {},                  // a new session with one terminal
    scheduleSave: () => {},            // sends the window's snapshot once it changed
    refreshRecent: () => {},           // reloads the sidebar's Recent list
    requestCloseWindow: () => appWindow.close().catch(() => {}),
    applyScrollback: () => {},         // every open terminal takes the new scrollback
    keepContents: () => {},            // saved-contents bookkeeping follows restore_contents
    applyFont: () => {},               // every open terminal takes the new font
    refreshGlyphs: () => {},           // a font face finished loading: redraw every terminal
  };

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

  // ---- Commands that reach this window as `cmd` events ----

  async function confirmQuit() {
    let names = [];
    try { names = await invoke('pty_busy_all'); } catch (e) { names = []; }
    if (!Array.isArray(names)) names = [];
    if (names.length) {
      const yes = await askConfirm({
        title: 'Quit Ombrel Terminal?',
        body: running(names) + ' Quitting will end ' + (names.length === 1 ? 'it' : 'them') +
          '. Your windows and tabs will be back next time.',
        items: names,
        ok: 'Quit',
      });
      if (!yes) return;
    }
    invoke('quit_app').catch(() => {});
  }

  function agentsKilled() {
    toast('All agents disconnected.');
    const chip = byId('status-agents');
    if (chip) chip.hidden = true;
  }

  const internalCommands = { confirmQuit, agentsKilled };

  // The frame's own commands, for the time the command registry doesn't carry them.
  const frameCommands = {
    options: () => {
      const panel = window.OTOptions;
      if (!panel) return;
      if (panel.isOpen()) panel.close(); else panel.open();
    },
    newTab: () => sessions.newTab(),
    minimize: () => appWindow.minimize(),
    zoomWindow: () => appWindow.toggleMaximize(),
    closeWindow: () => sessions.requestCloseWindow(),
  };

  const registry = () => window.OTCommands || null;
  const lastRun = new Map();   // command id -> when the page last ran it

  function runCommand(id) {
    const reg = registry();
    if (reg && typeof reg.run === 'function') return reg.run(id);
    lastRun.set(id, Date.now());
    if (!Object.prototype.hasOwnProperty.call(frameCommands, id)) return undefined;
    const action = frameCommands[id];
    const entry = reg && typeof reg.get === 'function' ? reg.get(id) : null;
    const title = (entry && entry.title) || id;
    const failed = (e) => toast(`${title}: ${messageOf(e)}`, true);
    try {
      return Promise.resolve(action()).catch(failed);
    } catch (e) {
      failed(e);
      return undefined;
    }
  }

  // Runs one `cmd` payload. A key the page ran itself may reach the menu bar too, so a repeat of
  // the same command within 500 ms is the same choice, not a second one.
  function onCmd(id) {
    if (typeof id !== 'string') return;
    if (Object.prototype.hasOwnProperty.call(internalCommands, id)) {
      internalCommands[id]();
      return;
    }
    const last = lastRun.get(id);
    if (last !== undefined && Date.now() - last < 500) return;
    runCommand(id);
  }

  // The command registry listens for `cmd` once it offers internal handlers; until then the
  // frame listens itself.
  function listenForCommands() {
    const reg = registry();
    if (reg && typeof reg.internal === 'function') {
      reg.internal(internalCommands);
      return;
    }
    if (reg && reg.internal && typeof reg.internal === 'object') {
      Object.assign(reg.internal, internalCommands);
      return;
    }
    shell.event.listen('cmd', (event) => onCmd(event.payload)).catch(() => {});
  }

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
    listenForCommands();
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
    sessions.scheduleSave();
    sessions.refreshRecent();

    // 10.
    const plan = window.__OT_SMOKE__;
    if (plan === 'updates') {
      if (window.OTUpdates && typeof window.OTUpdates.smoke === 'function') window.OTUpdates.smoke();
    } else if (plan !== undefined && plan !== 'idle' && plan !== 'terms') {
      smoke(restored);
    }
  }

  // ---- The main self-test ----

  const px = (value) => Math.round(parseFloat(value) * 100) / 100;
  const rect = (el) => el.getBoundingClientRect();
  const colour = (el, prop) => getComputedStyle(el)[prop];

  // Sizes, drag regions and the look that only a real window shows.
  function smokeLayout(details) {
    const failed = [];
    const expect = (what, ok) => { if (!ok) failed.push(what); };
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

    if (failed.length) details.layoutFailed = failed;
    return failed.length === 0;
  }

  // The live regions, the toast's place and the confirmation dialog over a real overlay.
  async function smokeA11y(details) {
    const failed = [];
    const expect = (what, ok) => { if (!ok) failed.push(what); };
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

    if (failed.length) details.a11yFailed = failed;
    return failed.length === 0;
  }

  // The Options panel in the real window: its frame, placement, focus and a store round trip.
  async function smokeOptions(details) {
    const panel = window.OTOptions;
    const failed = [];
    const expect = (what, ok) => { if (!ok) failed.push(what); };
    if (!panel) return false;
    const before = byId('btn-help');
    before.focus();
    let changed = null;
    const unlisten = await shell.event.listen('options-changed', (e) => { changed = e.payload; });
    try {
      panel.open('sessions');
      await sleep(150);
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
    if (failed.length) details.optionsFailed = failed;
    return failed.length === 0;
  }

  // Self-checks of the page files that have one, each adding its result.
  async function pageChecks(report) {
    const owners = [
      ['userThemesOk', 'OTUserThemes'], ['fontsOk', 'OTFonts'], ['promptsOk', 'OTPrompts'],
    ];
    for (const [flag, name] of owners) {
      const owner = window[name];
      if (!owner || typeof owner.smoke !== 'function') continue;
      try {
        const result = await owner.smoke();
        report[flag] = result === true || !!(result && result.ok === true);
        if (!report[flag]) report[flag + 'Detail'] = result;
      } catch (e) {
        report[flag] = false;
        report[flag + 'Detail'] = messageOf(e);
      }
    }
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
      checks.optionsTabsOk = await smokeOptions(details);
      Object.assign(report, checks, details);
      await pageChecks(report);
      const flags = Object.keys(report).filter((k) => k.endsWith('Ok'));
      report.ok = report.fontLoaded === true && flags.every((k) => report[k] === true);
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
