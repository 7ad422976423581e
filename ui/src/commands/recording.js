// Recording a binding: while a recording runs, keys, mouse buttons and the wheel go to it as
// steps instead of running commands, until Escape, another recording or the window's blur.
// Dispatch feeds it; a recording that starts tells dispatch through onRecordingStart, so a chord
// half typed is dropped.

import { log } from './env.js';
import { heldMods, isLoneModifier, stepFromKey, take } from './events.js';
import { stepText } from './grammar.js';

let recorder = null;    // the recording in progress
let starting = () => {};

export const onRecordingStart = (fn) => { starting = typeof fn === 'function' ? fn : () => {}; };

export const activeRecorder = () => recorder;

export function endRecording(reason) {
  const r = recorder;
  if (!r) return;
  recorder = null;
  if (typeof r.end === 'function') {
    try { r.end(reason); } catch (e) { log('recording:', e); }
  }
}

export function recorded(step) {
  const r = recorder;
  if (!r || typeof r.step !== 'function') return;
  try { r.step(stepText(step), step); } catch (e) { log('recording:', e); }
}

function preview(e) {
  const r = recorder;
  if (!r || typeof r.preview !== 'function') return;
  try { r.preview(heldMods(e)); } catch (err) { log('recording:', err); }
}

export function recordKey(e) {
  const r = recorder;
  r.held = heldMods(e).mods.length > 0;
  if (typeof r.pass === 'function') {
    let through = false;
    try { through = !!r.pass(e); } catch (err) { through = false; }
    if (through) return;
  }
  take(e);
  if (e.type !== 'keydown') {
    if (isLoneModifier(e)) preview(e);
    return;
  }
  if (e.isComposing || e.keyCode === 229) return;
  const step = stepFromKey(e);
  if (!step) {
    preview(e);
    return;
  }
  if (e.repeat) return;
  if (step.key === 'Escape' && step.mods.length === 0) {
    endRecording('cancel');
    return;
  }
  recorded(step);
}

export const inZone = (target) => {
  const zone = recorder && recorder.zone;
  return !zone || typeof zone.contains !== 'function' || (!!target && zone.contains(target));
};

// options: {zone (element), step(text, step), preview({mods, shown}), end(reason), pass(event)}.
export function record(options) {
  endRecording('replaced');
  starting();
  const o = options || {};
  recorder = { zone: o.zone || null, step: o.step, preview: o.preview, end: o.end, pass: o.pass, held: false,
    lastWheel: -Infinity };
}

export const stopRecording = () => endRecording('stopped');
export const recording = () => recorder !== null;
