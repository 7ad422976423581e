// Events to steps: which binding step ({mods, key}) a key, mouse button or wheel event is, by
// the physical key where there is one; and the events the registry took for itself.

import { formatMods, isFunctionKey, parseKey } from './grammar.js';

const CODE_KEYS = new Map([
  ['Minus', '-'], ['Equal', '='], ['BracketLeft', '['], ['BracketRight', ']'], ['Backslash', '\\'],
  ['Semicolon', ';'], ['Quote', "'"], ['Comma', ','], ['Period', '.'], ['Slash', '/'], ['Backquote', '`'],
  ['IntlBackslash', '§'], ['ArrowUp', 'Up'], ['ArrowDown', 'Down'], ['ArrowLeft', 'Left'], ['ArrowRight', 'Right'],
  ['NumpadAdd', 'NumAdd'], ['NumpadSubtract', 'NumSubtract'], ['NumpadMultiply', 'NumMultiply'],
  ['NumpadDivide', 'NumDivide'], ['NumpadDecimal', 'NumDecimal'], ['NumpadEnter', 'NumEnter'],
  ['NumpadEqual', 'NumEqual'], ['NumpadClear', 'NumClear'], ['NumLock', 'NumClear'],
  ['Insert', 'Help'], ['Help', 'Help'],
]);
const MODIFIER_NAMES = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'CapsLock', 'Fn', 'FnLock',
  'Hyper', 'Super']);
const MODIFIER_CODE = /^(Shift|Control|Alt|Meta|OS|CapsLock|Fn)(Left|Right|Lock)?$/;
// macOS reports fn with these keys by itself, so it says nothing about the person's hand.
const FN_OWN_KEYS = new Set(['Up', 'Down', 'Left', 'Right', 'Home', 'End', 'PageUp', 'PageDown', 'Delete', 'Help']);

export const isLoneModifier = (e) => MODIFIER_NAMES.has(e.key) || MODIFIER_CODE.test(e.code || '');

function keyFromCode(code) {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num${m[1]}`;
  if (CODE_KEYS.has(code)) return CODE_KEYS.get(code);
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (/^[A-Za-z][A-Za-z0-9]{1,31}$/.test(code)) return parseKey(code) || code;
  return null;
}

function eventKey(e) {
  const code = typeof e.code === 'string' ? e.code : '';
  const fromCode = code ? keyFromCode(code) : null;
  if (fromCode) return fromCode;
  const key = typeof e.key === 'string' ? e.key : '';
  if (key === ' ') return 'Space';
  return key ? parseKey(key) : null;
}

function eventMods(e, key) {
  const mods = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Cmd');
  let fn = false;
  try { fn = typeof e.getModifierState === 'function' && e.getModifierState('Fn') === true; } catch (err) { fn = false; }
  if (fn && !FN_OWN_KEYS.has(key) && !isFunctionKey(key)) mods.push('Fn');
  return mods;
}

function mouseKey(button) {
  if (button === 1) return 'MouseMiddle';
  if (button === 3) return 'MouseBack';
  if (button === 4) return 'MouseForward';
  if (Number.isInteger(button) && button >= 5 && button <= 31) return `Mouse${button + 1}`;
  return null;
}

function wheelKey(e) {
  const dx = Number(e.deltaX) || 0;
  const dy = Number(e.deltaY) || 0;
  if (Math.abs(dx) > Math.abs(dy)) return dx < 0 ? 'WheelLeft' : 'WheelRight';
  if (dy === 0) return null;
  return dy < 0 ? 'WheelUp' : 'WheelDown';
}

// The binding step of a key, mouse button or wheel event ({mods, key}), or null.
export function stepFromKey(e) {
  if (!e) return null;
  const type = String(e.type || '');
  let key;
  if (type === 'wheel') key = wheelKey(e);
  else if (/^(pointer|mouse)|click$/.test(type)) key = mouseKey(e.button);
  else {
    if (isLoneModifier(e)) return null;
    key = eventKey(e);
  }
  return key ? { mods: eventMods(e, key), key } : null;
}

// The modifiers held in an event, and how they look.
export function heldMods(e) {
  const mods = eventMods(e, '');
  return { mods, shown: formatMods(mods) };
}

const taken = new WeakSet();

// The event is the registry's: nothing else sees it, and handled() says so.
export function take(e) {
  taken.add(e);
  if (e.cancelable !== false) e.preventDefault();
  e.stopImmediatePropagation();
}

export const handled = (e) => !!e && typeof e === 'object' && taken.has(e);
