// A pane: one xterm.js widget with its add-ons, bound to one PTY of the core. Its record, the
// widget's making and opening, fitting it to its host, the start of its shell with its output
// channel (output.js), its exit and its end all live here.

import { offerSelection } from './clipboard.js';
import { invoke, messageOf, moreContrast, nextFrame, reduceMotion, root, shell, windowDrawn } from './env.js';
import { toast } from './frame.js';
import { hooks } from './hooks.js';
import { focusWidgetNow, panelShown } from './keyboard.js';
import { renderMeta, takeTitle } from './meta.js';
import { allPanes, focusedPane, isVm, isWalled, nextPaneUid, noteRenderer, panesOf, uuid } from './model.js';
import { keyData } from './key-data.js';
import { firstProcess, sessionName, shellMarksPrompts } from './names.js';
import { outputChannel } from './output.js';
import { buildPaneDom } from './pane-head.js';
import { dropClearedLines, fontStack, terminalOptions } from './terminal-options.js';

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

// The search and serialize add-ons load after the first prompt: a widget made before they are
// here takes them once they are.
export function takeLateAddons(pane) {
  const term = pane.term;
  if (!term || pane.dead) return;
  if (!pane.search && window.SearchAddon) {
    pane.search = new window.SearchAddon.SearchAddon();
    term.loadAddon(pane.search);
  }
  if (!pane.ser && window.SerializeAddon) {
    pane.ser = new window.SerializeAddon.SerializeAddon();
    term.loadAddon(pane.ser);
  }
}

// The widget with the terminal options, its add-ons and the wires to the pane's PTY.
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
    theme: (hooks.themes && hooks.themes.termFor(pane)) || paneTheme(),
  });
  pane.term = term;
  pane.fit = new window.FitAddon.FitAddon();
  term.loadAddon(pane.fit);
  takeLateAddons(pane);
  // Plain clicks select; a link opens with Ctrl held, as in Linux terminals, or with Super (the
  // page's metaKey), the Mac's Cmd-click.
  term.loadAddon(new window.WebLinksAddon.WebLinksAddon((event, uri) => {
    if (event && (event.ctrlKey || event.metaKey)) invoke('open_url', { url: uri }).catch(() => {});
  }));
  term.loadAddon(new window.Unicode11Addon.Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.attachCustomKeyEventHandler((e) => {
    // Super combinations belong to the menu bar and the clipboard, never to the shell.
    if (e.metaKey) return false;
    if (!term.textarea || document.activeElement === term.textarea) return true;
    // The engine fixes a key event's target before its listeners run, and the keyboard may move
    // on in between (a split that finishes hands it to the new pane). xterm.js would take the
    // keyboard back on such a key-up; a key pressed then is typed where the keyboard is now.
    if (e.type === 'keyup') return false;
    const holder = allPanes().find((p) => p !== pane && p.term && p.term.textarea === document.activeElement);
    if (holder) {
      pane.passKeysTo = holder;
      queueMicrotask(() => { pane.passKeysTo = null; });
    }
    return true;
  });
  term.onData((data) => typeKeys(pane.passKeysTo || pane, data));
  term.onResize(({ cols, rows }) => {
    if (pane.ptyId !== null && !pane.dead) invoke('pty_resize', { id: pane.ptyId, cols, rows }).catch(() => {});
  });
  term.onTitleChange((title) => takeTitle(pane, title));
  // `clear` ends with CSI 3 J, which empties the scrollback: once the widget's own handler has
  // run, later in this parse, the former lines are let go.
  term.parser.registerCsiHandler({ final: 'J' }, (params) => {
    if (params[0] === 3 && !pane.dropLines) {
      pane.dropLines = true;
      queueMicrotask(() => {
        pane.dropLines = false;
        if (!pane.dead) dropClearedLines(term);
      });
    }
    return false;
  });
}

// Keys typed before a shell runs wait for it, in order; a paste past this bound is cut there
// rather than kept without limit in the page.
const kHeldLimit = 1 << 20;
const holdMore = (held, data) => (held.length >= kHeldLimit ? held : held + data.slice(0, kHeldLimit - held.length));

// Keys typed into the pane: kept aside while it diverts them, else input for its shell.
function typeKeys(pane, data) {
  if (pane.divert) pane.divert.text = holdMore(pane.divert.text, data);
  else {
    typeInto(pane, data);
    if (pane.outputKeyed) pane.outputKeyed();
  }
}

// Keys that reached the page where nothing held the keyboard (the window before its first
// terminal, the moment between a panel's closing or a new session and the terminal that takes the
// keyboard next) go to the focused pane as if typed into it, once there is one; those typed while a
// panel shows were the panel's and stay lost, as before.
let strayKeys = '';
export function wireStrayKeys() {
  if (!shell.keys || typeof shell.keys.onStrayKey !== 'function') return;
  shell.keys.onStrayKey((key) => {
    if (panelShown()) return;
    const data = keyData(key);
    if (!data) return;
    const pane = focusedPane();
    if (pane && pane.opened && !pane.dead) {
      typeKeys(pane, data);
      // Not while this key is still being handled: its character would follow the keyboard
      // into the widget and be typed a second time.
      setTimeout(focusWidgetNow, 0);
    } else {
      strayKeys = holdMore(strayKeys, data);
    }
  });
}

// Keys typed at the terms sheet were the sheet's, not a command for the first shell.
export function dropStrayKeys() {
  strayKeys = '';
}

function takeStrayKeys(pane) {
  if (!strayKeys || pane !== focusedPane()) return;
  const data = strayKeys;
  strayKeys = '';
  typeKeys(pane, data);
}

// Input for the pane's shell: written once its line editor runs, held until then, dropped once
// it failed to start or ended.
export function typeInto(pane, data) {
  if (pane.dead || !data) return;
  if (pane.ptyId !== null && pane.editing) writeTyped(pane, data);
  else if (!pane.spawnFailed && !pane.exited) pane.held = holdMore(pane.held, data);
}

// A shell just started may take a while to start the first commands typed into it (its start-up
// files, its prompt hooks), and a signal key reaching it in between is lost to the shell rather
// than stopping the command. So for a while after the shell's start a signal key typed soon after
// a line waits, as a held one does, until that line's command holds the terminal (or the bound).
const kStartingShellMs = 10000;
const kFreshLineMs = 1000;

function writeToShell(pane, text) {
  if (text) invoke('pty_write', { id: pane.ptyId, data: text }).catch(() => {});
}

function writeTyped(pane, data) {
  if (pane.signalWait) {
    pane.signalWait.text += data;
    return;
  }
  const at = data.search(kSignalKeys);
  if (at >= 0) {
    const before = data.slice(0, at);
    noteLine(pane, before);
    if (pane.lineAt && Date.now() - pane.lineAt < kFreshLineMs) {
      pane.lineAt = 0;
      writeToShell(pane, before);
      const wait = { text: data.slice(at) };
      pane.signalWait = wait;
      commandStarted(pane).then(() => {
        pane.signalWait = null;
        if (pane.dead || pane.ptyId === null) return;
        // The signal key goes now; what came after it may end another line before another.
        writeToShell(pane, wait.text.slice(0, 1));
        if (wait.text.length > 1) writeTyped(pane, wait.text.slice(1));
      });
      return;
    }
  }
  noteLine(pane, data);
  writeToShell(pane, data);
}

function noteLine(pane, data) {
  if (Date.now() < (pane.startingUntil || 0) && /[\r\n]/.test(data)) pane.lineAt = Date.now();
}

// Keys written to a shell before its line editor takes the terminal are echoed by the terminal
// itself, and then drawn again by the editor once it reads them: a command typed while the shell
// starts would show twice; worse, whatever reads the terminal meanwhile (a start-up file's
// prompt, a program that empties the terminal's input) takes them. Keys typed before the shell ran
// therefore wait, and the keys after them, until the editor has the terminal. A shell with our
// integration says so: it marks each prompt (OSC 133 A), and the keys go once the prompt after
// the first mark has been drawn and gone quiet, however long its start-up files stay quiet before
// it. A shell without the marks gets them once its first output has come and gone quiet; a shell
// that prints nothing, or whose marks never come (start-up files that replaced the hooks), gets
// them after a while anyway.
const kPromptQuietMs = 60;
const kPromptLongestMs = 1000;
const kSilentShellMs = 5000;
const kUnmarkedShellMs = 10000;

// A VM's terminal is the attach program until the guest's shell runs, and a terminal that ran on
// while the page reloaded is at its prompt already: neither has a first mark to wait for.
const waitsForMark = (pane) => shellMarksPrompts() && (pane.attachTo === undefined || pane.attachTo === null) &&
  !isVm(pane.tab);
const isPromptMark = (data) => data === 'A' || String(data).startsWith('A;');

// A key that signals (Ctrl+C, Ctrl+\\, Ctrl+Z) makes the terminal drop whatever the shell has not
// read yet, and before the command typed ahead of it runs it would reach the shell rather than the
// command. So held keys are written up to each such key, and the key with what follows it once that
// command holds the terminal's foreground; one that never gets there (it ended at once, or runs
// where the foreground can't be seen) lets the rest through after a while.
const kSignalKeys = /[\x03\x1a\x1c]/;
const kCommandStartMs = 5000;
const kForegroundPollMs = 25;

// Until the terminal's foreground is no longer its shell, or the bound passed.
async function commandStarted(pane) {
  const until = Date.now() + kCommandStartMs;
  while (Date.now() < until && !pane.dead && pane.ptyId !== null) {
    try {
      const names = await invoke('pty_busy', { ids: [pane.ptyId] });
      if (Array.isArray(names) && names.length) return;
    } catch (e) {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, kForegroundPollMs));
  }
}

function awaitPrompt(pane, channel) {
  const marked = waitsForMark(pane);
  let firstAt = 0;
  let markAt = 0;
  let timer = 0;
  let seen = false;
  let starting = false;
  let markWatch = null;
  // Called again once the spawn is answered: output can come before the shell's id does.
  const flush = () => {
    if (pane.editing || starting || !seen || pane.dead || pane.ptyId === null) return;
    const cut = pane.held.slice(1).search(kSignalKeys) + 1;
    if (cut > 0) {
      const before = pane.held.slice(0, cut);
      writeToShell(pane, before);
      pane.held = pane.held.slice(cut);
      // Keys before the signal that end no line started no command to wait for.
      if (!/[\r\n]/.test(before)) {
        flush();
        return;
      }
      starting = true;
      commandStarted(pane).then(() => {
        starting = false;
        flush();
      });
      return;
    }
    pane.editing = true;
    noteLine(pane, pane.held);
    writeToShell(pane, pane.held);
    pane.held = '';
  };
  const ready = () => {
    clearTimeout(timer);
    seen = true;
    if (markWatch) markWatch.dispose();
    markWatch = null;
    flush();
  };
  // Ready once the output has been quiet for a moment, and at most a while after `since`.
  const quietFrom = (since) => {
    clearTimeout(timer);
    timer = setTimeout(ready, Math.max(0, Math.min(kPromptQuietMs, since + kPromptLongestMs - Date.now())));
  };
  if (marked) {
    markWatch = pane.term.parser.registerOscHandler(133, (data) => {
      if (!seen && !markAt && isPromptMark(data)) {
        markAt = Date.now();
        quietFrom(markAt);
      }
      // Never claimed: the prompt marks' own reader sees it too.
      return false;
    });
  }
  const take = channel.onmessage;
  channel.onmessage = (message, done) => {
    if (!seen) {
      const now = Date.now();
      if (!firstAt) firstAt = now;
      if (markAt) quietFrom(markAt);
      else if (!marked) quietFrom(firstAt);
    }
    return take(message, done);
  };
  timer = setTimeout(ready, marked ? kUnmarkedShellMs : kSilentShellMs);
  return flush;
}

// Until the returned function is called, keys typed into the pane are kept aside; the function
// answers them.
export function divertKeys(pane) {
  const diverted = { text: '' };
  pane.divert = diverted;
  return () => {
    if (pane.divert === diverted) pane.divert = null;
    return diverted.text;
  };
}

// The widget is opened once its host is in the document, so it measures real cells.
export function openWidget(pane) {
  if (pane.opened || pane.dead || !pane.host.isConnected) return;
  pane.opened = true;
  const term = pane.term;
  term.open(pane.host);
  try {
    const gl = new window.WebglAddon.WebglAddon();
    gl.onContextLoss(() => { try { gl.dispose(); } catch (e) { /* already gone */ } });
    term.loadAddon(gl);
    noteRenderer('webgl');
  } catch (e) {
    noteRenderer('dom');
  }
  if (window.OTPrompts) window.OTPrompts.attach(term);
  offerSelection(pane);
  if (term.textarea) term.textarea.addEventListener('focus', () => hooks.focusPane(pane, false));
  if (typeof ResizeObserver === 'function') {
    pane.observer = new ResizeObserver(() => refit(pane));
    pane.observer.observe(pane.host);
  }
}

// A pane's record with its elements and its widget, not opened yet; saved is what a restored
// pane brings back.
export function makePane(tab, cwd, saved) {
  const s = saved || {};
  const pane = {
    uid: nextPaneUid(), tab, cid: s.cid || uuid(),
    vmKey: isVm(tab) ? s.vmKey || 'o' + uuid().slice(0, 8) : null,
    name: s.name || null, title: null, theme: s.theme || null,
    ptyId: null, lastPty: null, claudePrev: Array.isArray(s.claudePrev) ? s.claudePrev : [], resume: s.resume || null,
    info: { process: firstProcess(tab), cwd: cwd || null },
    started: false, dead: false, opened: false, spawning: false, exited: false, spawnFailed: false,
    held: '', editing: false, divert: null, passKeysTo: null,
    restoreFrom: s.restoreFrom || null, restoring: false, dirty: false, kept: false,
    sawClaude: !!s.resume, lastSave: 0, saveCost: 0, saveDueAt: 0, outputAt: 0, restoredAt: null,
    term: null, fit: null, search: null, ser: null,
    el: null, host: null, procEl: null, cwdEl: null, badge: null, swatchBtn: null,
    observer: null, fitFrame: 0, dropLines: false,
  };
  buildPaneDom(pane);
  createWidget(pane);
  if (hooks.themes) hooks.themes.paintPane(pane);
  return pane;
}

export const hostUsable = (pane) => {
  if (!pane.host || !pane.host.isConnected) return false;
  const r = pane.host.getBoundingClientRect();
  return r.width >= 20 && r.height >= 10;
};

// The widget fits its host at the next frame, while the host can be measured.
export function refit(pane) {
  if (pane.restoring || pane.dead || !pane.opened || !hostUsable(pane)) return;
  if (pane.fitFrame) cancelAnimationFrame(pane.fitFrame);
  pane.fitFrame = requestAnimationFrame(() => {
    pane.fitFrame = 0;
    if (!pane.dead && !pane.restoring && hostUsable(pane)) {
      try { pane.fit.fit(); } catch (e) { /* not measurable yet */ }
    }
  });
}

// What the widget would fit in its host now, or null while it can't be measured.
function proposed(pane) {
  if (!pane.opened || !hostUsable(pane)) return null;
  try { return pane.fit.proposeDimensions() || null; } catch (e) { return null; }
}

function measurable(pane) {
  const dims = proposed(pane);
  return !!dims && dims.cols > 0 && dims.rows > 0;
}

// Columns and rows the pane has at its current size, even before a pending refit ran.
export function cells(pane) {
  const dims = proposed(pane);
  if (dims && Number.isFinite(dims.cols) && Number.isFinite(dims.rows)) return dims;
  return { cols: pane.term.cols, rows: pane.term.rows };
}

// The shell ended by itself: the pane closes, unless the spawn is still being answered.
function paneExited(pane) {
  pane.exited = true;
  if (pane.spawning || pane.dead) return;
  pane.ptyId = null;
  hooks.closePane(pane, true);
}

// The pane's terminal from before the page reloaded, else (none, or it ended meanwhile) a new one.
async function attachOrSpawn(pane, args) {
  const id = pane.attachTo;
  pane.attachTo = null;
  if (id !== undefined && id !== null) {
    try {
      await invoke('pty_attach', { id, cols: args.cols, rows: args.rows, onData: args.onData, onExit: args.onExit });
      return id;
    } catch (e) { /* it ended while the page was away */ }
  }
  return invoke('pty_spawn', args);
}

// While set, panes are made and fitted but start no shell until it settles: a window made ahead
// has its first terminal ready before it is shown, and starts the shell once it is.
let shellsHeld = null;
export function holdShells(until) {
  const held = Promise.resolve(until);
  shellsHeld = held;
  held.then(() => { if (shellsHeld === held) shellsHeld = null; });
}

// The pane's shell starts once its widget is open at its real size; the output and exit
// channels go with the spawn.
export async function start(pane) {
  // A hidden pane starts when its session is next shown: every render starts those.
  if (pane.started || pane.dead || !hostUsable(pane)) return;
  pane.started = true;
  // The widget opens at once, so a new pane holds the keyboard from the start; what is typed
  // before its shell runs is written to the shell once it does.
  openWidget(pane);
  if (pane === focusedPane()) focusWidgetNow();
  // Before any key the widget gets from now on.
  takeStrayKeys(pane);
  // A widget its layout already sizes starts its shell now; one that can't be measured yet waits
  // two frames for the layout to settle. Those were a first start's two slowest frames.
  if (!measurable(pane)) {
    await nextFrame();
    await nextFrame();
    if (pane.dead) return;
    openWidget(pane);
  }
  // The shell starts at the real size: one started at a guessed width leaves a stray
  // prompt-end line behind when the first resize comes.
  try { pane.fit.fit(); } catch (e) { /* keeps the widget's size */ }
  // A terminal that ran on while the page reloaded brings its own text back.
  if (pane.attachTo === undefined || pane.attachTo === null) await hooks.restoreContents(pane);
  if (pane.dead) return;
  if (shellsHeld) {
    await shellsHeld;
    if (pane.dead) return;
    // Its window may have shown at another size than it was made at.
    try { pane.fit.fit(); } catch (e) { /* keeps the widget's size */ }
  }
  const onData = outputChannel(pane);
  const promptCame = awaitPrompt(pane, onData);
  const onExit = new shell.core.Channel(() => paneExited(pane));
  const spec = pane.tab.sandbox;
  pane.spawning = true;
  let id;
  try {
    id = await attachOrSpawn(pane, {
      cols: pane.term.cols, rows: pane.term.rows, cwd: pane.info.cwd || null,
      sandbox: spec && spec.kind === 'light' ? spec : null,
      vm: spec && spec.kind === 'vm' ? spec : null,
      vmKey: pane.vmKey, pane: pane.cid, onData, onExit,
    });
  } catch (e) {
    pane.spawning = false;
    pane.spawnFailed = true;
    pane.held = '';
    if (pane.dead) return;
    const text = messageOf(e);
    pane.term.write(`\x1b[31mCouldn't start this terminal: ${text}\x1b[0m\r\n`);
    toast(`Couldn't start the terminal: ${text}`, true);
    windowDrawn();
    return;
  }
  pane.spawning = false;
  if (pane.dead) {
    invoke('pty_kill', { id }).catch(() => {});
    return;
  }
  pane.ptyId = id;
  pane.lastPty = id;
  pane.startingUntil = Date.now() + kStartingShellMs;
  if (pane.exited) { paneExited(pane); return; }
  // Nothing typed yet: keys go straight to the shell, as they will once it prompts.
  if (!pane.held) pane.editing = true;
  promptCame();
  nameForLogs([pane]);
  renderMeta();
}

// The logs name terminals by their place, so every rename or move names them again.
export function nameForLogs(panes) {
  for (const pane of panes) {
    if (pane.ptyId === null || pane.dead) continue;
    const tab = pane.tab;
    const session = sessionName(tab);
    const terminal = pane.name || `Terminal ${panesOf(tab).indexOf(pane) + 1}`;
    invoke('audit_label', { ptyId: pane.ptyId, session, terminal, sandbox: isWalled(tab) }).catch(() => {});
    invoke('cmdlog_label', { ptyId: pane.ptyId, session, terminal }).catch(() => {});
  }
}

// The pane's end: its PTY killed, its widget disposed, its element gone. Once only.
export function destroy(pane) {
  if (pane.dead) return;
  hooks.closePickerFor(pane);
  pane.dead = true;
  if (pane.ptyId !== null) {
    invoke('pty_kill', { id: pane.ptyId }).catch(() => {});
    pane.ptyId = null;
  }
  if (pane.observer) pane.observer.disconnect();
  if (pane.fitFrame) cancelAnimationFrame(pane.fitFrame);
  if (pane.dropOutput) pane.dropOutput();
  try { pane.term.dispose(); } catch (e) { /* already disposed */ }
  pane.el.remove();
}
