// Dispatch: keys, mouse buttons and the wheel turned into commands as they happen, chords across
// two keys, the menu's `cmd` events, and running a command by what the page or the core does
// for it.

import {
  announce, doc, inTextField, invoke, log, messageOf, overlayOpen, terminalHasKeyboard, toast,
} from './env.js';
import { stepFromKey, take } from './events.js';
import { format, spoken, stepText } from './grammar.js';
import { activeRecorder, endRecording, inZone, recordKey, recorded } from './recording.js';
import { get, state } from './table.js';

export const implementations = new Map();   // command id -> what the page does for it
export const internals = new Map();         // the core's own ids -> handler
let mouseHook = null;
// Loads the page scripts that implement commands after the start; set by the window's page.
let loadLater = null;
let loadingLater = null;

const CHORD_MS = 2000;
const SWALLOW_MS = 30;
const BURST_MS = 250;
const BURST_PX = 100;
const LINE_PX = 16;
const MENU_ECHO_MS = 500;
const RECORD_WHEEL_MS = 400;

let pending = null;     // {steps, text, timer}
let lastRun = null;     // {id, time}
let swallow = null;     // {button, seen: Set of press event types, timer}
const burst = { time: -Infinity, sum: 0 };

// The chord being typed.
let hintEl = null;

function chordHint(text) {
  if (!doc) return;
  if (!hintEl || !hintEl.isConnected) {
    hintEl = doc.getElementById('chord-hint') || doc.createElement('div');
    hintEl.id = 'chord-hint';
    hintEl.className = 'chord-hint';
    hintEl.setAttribute('aria-hidden', 'true');
    if (!hintEl.isConnected) (doc.getElementById('frame') || doc.body).append(hintEl);
  }
  hintEl.textContent = text || '';
  hintEl.hidden = !text;
}

export function clearPending() {
  if (!pending) return;
  clearTimeout(pending.timer);
  pending = null;
  chordHint('');
}

function startPending(step) {
  clearPending();
  const text = stepText(step);
  pending = { step, text, timer: setTimeout(clearPending, CHORD_MS) };
  chordHint(`${format([step])} … waiting for the second key`);
  announce(`${spoken([step])}, waiting for the second key`);
}


function failed(command, e) {
  toast(`${command.title || command.id}: ${messageOf(e)}`, true);
  return false;
}

// Runs a command; the answer (a promise) says whether it ran without failing.
function runCommand(id, byInput) {
  const command = get(id);
  if (!command) return Promise.resolve(false);
  if (byInput) lastRun = { id, time: Date.now() };
  let result;
  try {
    if (command.app) result = invoke('app_command', { id });
    else {
      const fn = implementations.get(id);
      if (!fn && loadLater) {
        if (!loadingLater) {
          loadingLater = Promise.resolve().then(loadLater).catch(() => {}).then(() => {
            loadLater = null;
            loadingLater = null;
          });
        }
        return loadingLater.then(() => runCommand(id, false));
      }
      if (!fn) throw new Error('not available here');
      result = fn();
    }
  } catch (e) {
    return Promise.resolve(failed(command, e));
  }
  return Promise.resolve(result).then(() => true, (e) => failed(command, e));
}

export const run = (id) => runCommand(id, false);

// Commands whose page scripts load after the start: asked for before, they wait for `load`.
export function implementLater(load) {
  loadLater = typeof load === 'function' ? load : null;
}

export function onCmd(id) {
  if (typeof id !== 'string') return;
  if (internals.has(id)) {
    try {
      Promise.resolve(internals.get(id)(id)).catch((e) => log(`${id}:`, e));
    } catch (e) {
      log(`${id}:`, e);
    }
    return;
  }
  // A key the page ran may reach the menu bar too: one choice, run once.
  if (lastRun && lastRun.id === id && Date.now() - lastRun.time < MENU_ECHO_MS) {
    lastRun = null;
    return;
  }
  run(id);
}

// Keys: a chord's second key, else a bound key outside text fields and dialogs.
function onKey(e) {
  if (activeRecorder()) {
    recordKey(e);
    return;
  }
  if (e.type !== 'keydown') return;
  if (e.isComposing || e.keyCode === 229) return;
  const step = stepFromKey(e);
  if (!step) return;
  const text = stepText(step);
  if (pending) {
    // Holding the first key down isn't a second key.
    if (e.repeat && text === pending.text) {
      take(e);
      return;
    }
    const first = pending;
    clearPending();
    take(e);
    const seconds = state.chords.get(first.text);
    const id = seconds && seconds.get(text);
    if (id) runCommand(id, true);
    else announce(`${spoken([first.step, step])} isn't bound to anything.`);
    return;
  }
  if (inTextField() || overlayOpen()) return;
  if (state.chords.has(text)) {
    take(e);
    startPending(step);
    return;
  }
  const id = state.single.get(text);
  if (!id) return;
  const command = get(id);
  if (command.terminal && !terminalHasKeyboard()) return;
  take(e);
  if (e.repeat && !command.repeat) return;
  runCommand(id, true);
}

function endSwallowSoon(s) {
  clearTimeout(s.timer);
  s.timer = setTimeout(() => { if (swallow === s) swallow = null; }, SWALLOW_MS);
}

// A bound mouse button runs its command once; the rest of that click is swallowed.
function onPress(e) {
  const step = stepFromKey(e);
  if (!step) return;
  if (swallow && swallow.button === e.button && !swallow.seen.has(e.type)) {
    swallow.seen.add(e.type);
    take(e);
    return;
  }
  // A press of the same kind again is a new press (its release may have been lost).
  if (swallow) {
    clearTimeout(swallow.timer);
    swallow = null;
  }
  if (activeRecorder()) {
    take(e);
    swallow = { button: e.button, seen: new Set([e.type]), timer: 0 };
    recorded(step);
    return;
  }
  if (overlayOpen()) return;
  const id = state.single.get(stepText(step));
  if (!id) return;
  take(e);
  swallow = { button: e.button, seen: new Set([e.type]), timer: 0 };
  if (mouseHook) {
    // The command runs whatever the hook does.
    try { Promise.resolve(mouseHook(e)).catch(() => {}); } catch (err) { /* ignored */ }
  }
  runCommand(id, true);
}

function onRelease(e) {
  const s = swallow;
  if (!s || s.button !== e.button) return;
  take(e);
  if (e.type === 'pointerup' || e.type === 'mouseup') endSwallowSoon(s);
}

// A modifier with the wheel runs its command once per burst, and again every 100 px of it.
function onWheel(e) {
  const step = stepFromKey(e);
  if (!step || step.mods.length === 0) return;
  const now = Date.now();
  const recorder = activeRecorder();
  if (recorder) {
    if (!inZone(e.target)) return;
    take(e);
    const quiet = now - recorder.lastWheel > RECORD_WHEEL_MS;
    recorder.lastWheel = now;
    if (quiet) recorded(step);
    return;
  }
  if (overlayOpen()) return;
  const id = state.single.get(stepText(step));
  if (!id) return;
  take(e);
  const dx = Math.abs(Number(e.deltaX) || 0);
  const dy = Math.abs(Number(e.deltaY) || 0);
  const distance = e.deltaMode === 1 ? (dy || dx) * LINE_PX : Math.max(dx, dy);
  const fresh = now - burst.time > BURST_MS;
  burst.time = now;
  if (fresh) {
    burst.sum = 0;
    runCommand(id, true);
    return;
  }
  burst.sum += distance;
  if (burst.sum >= BURST_PX) {
    burst.sum = 0;
    runCommand(id, true);
  }
}

function onBlur() {
  clearPending();
  const recorder = activeRecorder();
  if (recorder && recorder.held) endRecording('system');
}

export const setMouseHook = (fn) => { mouseHook = typeof fn === 'function' ? fn : null; };

// The window's listeners, capturing so the registry sees each event first.
export function watchInput() {
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('keyup', onKey, true);
  for (const type of ['pointerdown', 'mousedown']) window.addEventListener(type, onPress, true);
  for (const type of ['pointerup', 'mouseup', 'auxclick', 'click']) window.addEventListener(type, onRelease, true);
  window.addEventListener('wheel', onWheel, { capture: true, passive: false });
  window.addEventListener('blur', onBlur);
}
