// The grammar of key bindings: parsing a binding's text into steps, its canonical text, its
// display and spoken forms, and what binding it costs the shell. The core's grammar, rule for
// rule, so that a binding is judged the same on both sides; a shared table of cases runs
// against both. The few corners where the two differ are marked below. No DOM.

import { isMac } from '../shared/system.js';

const MAX_BINDING = 100; // UTF-16 code units here; the core counts bytes
const MAX_KEY = 32;

const MODIFIER_ORDER = ['Ctrl', 'Alt', 'Shift', 'Cmd', 'Fn'];

const MODIFIERS = new Map([
  ['ctrl', 'Ctrl'], ['control', 'Ctrl'], ['⌃', 'Ctrl'],
  ['alt', 'Alt'], ['option', 'Alt'], ['opt', 'Alt'], ['⌥', 'Alt'],
  ['shift', 'Shift'], ['⇧', 'Shift'],
  ['cmd', 'Cmd'], ['command', 'Cmd'], ['meta', 'Cmd'], ['super', 'Cmd'],
  ['cmdorctrl', 'Cmd'], ['commandorcontrol', 'Cmd'], ['⌘', 'Cmd'],
  ['fn', 'Fn'], ['globe', 'Fn'],
]);

const NAMED_KEYS = new Map([
  ['up', 'Up'], ['arrowup', 'Up'], ['↑', 'Up'],
  ['down', 'Down'], ['arrowdown', 'Down'], ['↓', 'Down'],
  ['left', 'Left'], ['arrowleft', 'Left'], ['←', 'Left'],
  ['right', 'Right'], ['arrowright', 'Right'], ['→', 'Right'],
  ['enter', 'Enter'], ['return', 'Enter'], ['↵', 'Enter'],
  ['esc', 'Escape'], ['escape', 'Escape'], ['⎋', 'Escape'],
  ['backspace', 'Backspace'], ['⌫', 'Backspace'],
  ['delete', 'Delete'], ['del', 'Delete'], ['forwarddelete', 'Delete'], ['⌦', 'Delete'],
  ['tab', 'Tab'], ['⇥', 'Tab'],
  ['space', 'Space'],
  ['home', 'Home'],
  ['end', 'End'],
  ['pageup', 'PageUp'], ['pgup', 'PageUp'],
  ['pagedown', 'PageDown'], ['pgdn', 'PageDown'],
  ['help', 'Help'], ['insert', 'Help'],
  ['middleclick', 'MouseMiddle'], ['mousemiddle', 'MouseMiddle'], ['middle', 'MouseMiddle'],
  ['mouseback', 'MouseBack'], ['backbutton', 'MouseBack'],
  ['mouseforward', 'MouseForward'], ['forwardbutton', 'MouseForward'],
  ['wheelup', 'WheelUp'], ['wheeldown', 'WheelDown'],
  ['wheelleft', 'WheelLeft'], ['wheelright', 'WheelRight'],
]);

const KEYPAD_OPERATORS = new Map([
  ['add', 'NumAdd'], ['plus', 'NumAdd'], ['subtract', 'NumSubtract'], ['minus', 'NumSubtract'],
  ['multiply', 'NumMultiply'], ['divide', 'NumDivide'], ['decimal', 'NumDecimal'],
  ['enter', 'NumEnter'], ['equal', 'NumEqual'], ['clear', 'NumClear'],
]);

const PUNCTUATION = "-=[]\\;',./`§";

// Unicode's White_Space property, as the core splits on. JavaScript's \s differs from it in
// two characters (U+0085 and U+FEFF), which would let the two sides split differently.
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]+/;

// ASCII only: toLowerCase would turn the Kelvin sign into "k" and accept what the core refuses.
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));

export const isMouseOrWheel = (key) => key.startsWith('Mouse') || key.startsWith('Wheel');

export function parseKey(piece) {
  if (piece.length < 1 || piece.length > MAX_KEY) return null;
  const lower = asciiLower(piece);
  if (NAMED_KEYS.has(lower)) return NAMED_KEYS.get(lower);
  if ([...piece].length === 1) {
    if (/^[A-Za-z]$/.test(piece)) return piece.toUpperCase();
    if (/^[0-9]$/.test(piece) || PUNCTUATION.includes(piece)) return piece;
    return null;
  }
  // F with one or two digits only; longer runs read on as an ordinary key name.
  let m = /^f([0-9]{1,2})$/.exec(lower);
  if (m) {
    const n = Number(m[1]);
    return n >= 1 && n <= 24 ? `F${n}` : null;
  }
  // "num" with nothing after it is an ordinary key name here.
  if (lower.startsWith('num') && lower !== 'num') {
    const rest = lower.slice(lower.startsWith('numpad') ? 6 : 3);
    if (/^[0-9]$/.test(rest)) return `Num${rest}`;
    return KEYPAD_OPERATORS.get(rest) || null;
  }
  // Any number of digits after "mouse"; only 6 to 32 name a button.
  m = /^mouse([0-9]+)$/.exec(lower);
  if (m) {
    const n = Number(m[1]);
    return n >= 6 && n <= 32 ? `Mouse${n}` : null;
  }
  return /^[A-Za-z][A-Za-z0-9]*$/.test(piece) ? piece : null;
}

function parseStep(text) {
  const pieces = text.split('+');
  const key = parseKey(pieces.pop());
  if (key === null) return null;
  const mods = new Set();
  for (const piece of pieces) {
    const mod = MODIFIERS.get(asciiLower(piece));
    if (!mod) return null;
    mods.add(mod);
  }
  return { mods: MODIFIER_ORDER.filter((m) => mods.has(m)), key };
}

// The one or two steps of a binding text ({mods, key} each, mods in canonical order), or null.
export function parse(text) {
  if (typeof text !== 'string' || text.length > MAX_BINDING) return null;
  const pieces = text.split(WHITE_SPACE).filter((p) => p !== '');
  if (pieces.length < 1 || pieces.length > 2) return null;
  const steps = pieces.map(parseStep);
  if (steps.some((s) => s === null)) return null;
  if (steps.length === 2 && steps.some((s) => isMouseOrWheel(s.key))) return null;
  // Symbol spellings are shorter than the names they stand for; a text whose canonical form
  // would pass the limit is refused, so that every canonical text is itself a valid binding.
  if (steps.map(stepText).join(' ').length > MAX_BINDING) return null;
  return steps;
}

export const stepText = (step) => step.mods.map((m) => `${m}+`).join('') + step.key;

// The canonical text of a binding, or null when it isn't one.
export function canonical(text) {
  const steps = parse(text);
  return steps ? steps.map(stepText).join(' ') : null;
}


// ---- Display forms ----
// A Mac writes keys with its glyphs (⌃⌥⇧⌘T); a Linux desktop writes them out, Ctrl, Shift, Alt
// and Super in that order ("Ctrl+Shift+T"). The core writes menu labels by the same table.

export const MOD_SYMBOL = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Cmd: '⌘', Fn: 'fn' };
const MAC_MOD_SPOKEN = { Ctrl: 'Control', Alt: 'Option', Shift: 'Shift', Cmd: 'Command', Fn: 'Function' };
const LINUX_MOD_NAME = { Ctrl: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Cmd: 'Super', Fn: 'Fn' };
const LINUX_MOD_SPOKEN = { Ctrl: 'Control', Alt: 'Alt', Shift: 'Shift', Cmd: 'Super', Fn: 'Function' };
const LINUX_MOD_ORDER = ['Ctrl', 'Shift', 'Alt', 'Cmd', 'Fn'];

const MAC_KEY_SHOWN = {
  Up: '↑', Down: '↓', Left: '←', Right: '→', Enter: '↵', Backspace: '⌫', Delete: '⌦',
  Escape: 'esc', Tab: '⇥', Space: 'Space', PageUp: 'PgUp', PageDown: 'PgDn', '-': '−',
  MouseMiddle: 'Middle click', MouseBack: 'Back button', MouseForward: 'Forward button',
  WheelUp: 'Wheel up', WheelDown: 'Wheel down', WheelLeft: 'Wheel left', WheelRight: 'Wheel right',
};
const LINUX_KEY_SHOWN = {
  Escape: 'Esc', Help: 'Insert',
  MouseMiddle: 'Middle click', MouseBack: 'Back button', MouseForward: 'Forward button',
  WheelUp: 'Wheel up', WheelDown: 'Wheel down', WheelLeft: 'Wheel left', WheelRight: 'Wheel right',
};
const MAC_KEY_SPOKEN = {
  Up: 'Up Arrow', Down: 'Down Arrow', Left: 'Left Arrow', Right: 'Right Arrow', Enter: 'Return',
  Backspace: 'Delete', Delete: 'Forward Delete', Escape: 'Escape', PageUp: 'Page Up', PageDown: 'Page Down',
  '-': 'Minus', '=': 'Equals', ',': 'Comma', '.': 'Period', '/': 'Slash', '\\': 'Backslash',
  '[': 'Left Bracket', ']': 'Right Bracket', ';': 'Semicolon', "'": 'Quote', '`': 'Backtick', '§': 'Section',
};
const LINUX_KEY_SPOKEN = {
  ...MAC_KEY_SPOKEN, Enter: 'Enter', Backspace: 'Backspace', Delete: 'Delete', Help: 'Insert',
};
const MAC_KEYPAD_SHOWN = {
  Add: '+', Subtract: '−', Multiply: '×', Divide: '÷', Decimal: '.', Enter: '↵', Equal: '=', Clear: 'Clear',
};
const LINUX_KEYPAD_SHOWN = {
  Add: '+', Subtract: '-', Multiply: '*', Divide: '/', Decimal: '.', Enter: 'Enter', Equal: '=', Clear: 'Clear',
};
const KEYPAD_SPOKEN = { '−': 'Minus', '-': 'Minus', '×': 'Times', '*': 'Times', '÷': 'Divide', '/': 'Divide', '↵': 'Enter' };
const SYMBOL_KEYS = new Set(['↑', '↓', '←', '→', '↵', '⌫', '⌦', '⇥']);
const KEYPAD_KEY = /^Num([0-9]|Add|Subtract|Multiply|Divide|Decimal|Enter|Equal|Clear)$/;
const KEYPAD_PRINTABLE = /^Num([0-9]|Add|Subtract|Multiply|Divide|Decimal|Equal)$/;

const names = () => (isMac()
  ? { keys: MAC_KEY_SHOWN, spokenKeys: MAC_KEY_SPOKEN, keypad: MAC_KEYPAD_SHOWN }
  : { keys: LINUX_KEY_SHOWN, spokenKeys: LINUX_KEY_SPOKEN, keypad: LINUX_KEYPAD_SHOWN });

function shownKey(key) {
  const { keys, keypad } = names();
  const pad = KEYPAD_KEY.exec(key);
  if (pad) return `Keypad ${keypad[pad[1]] || pad[1]}`;
  const mouse = /^Mouse([0-9]+)$/.exec(key);
  if (mouse) return `Mouse button ${mouse[1]}`;
  return Object.prototype.hasOwnProperty.call(keys, key) ? keys[key] : key;
}

function spokenKey(key) {
  const { spokenKeys, keypad } = names();
  const pad = KEYPAD_KEY.exec(key);
  if (pad) {
    const shown = keypad[pad[1]] || pad[1];
    return `Keypad ${KEYPAD_SPOKEN[shown] || shown}`;
  }
  return Object.prototype.hasOwnProperty.call(spokenKeys, key) ? spokenKeys[key] : shownKey(key);
}

// The modifiers as this system writes them, in its order.
const shownMods = (mods) => (isMac()
  ? mods.map((m) => MOD_SYMBOL[m])
  : LINUX_MOD_ORDER.filter((m) => mods.includes(m)).map((m) => LINUX_MOD_NAME[m]));

// Each modifier as a key cap shows it.
export const modNames = (mods) => shownMods(mods);

// Modifiers held while a key is awaited, as they are written before it: "⌃⇧" or "Ctrl+Shift+".
export function formatMods(mods) {
  const shown = shownMods(mods);
  if (isMac()) return shown.join('');
  return shown.map((m) => `${m}+`).join('');
}

// Accepts a binding text or parsed steps; a text that isn't a binding comes back unchanged.
const stepsOf = (binding) => (Array.isArray(binding) ? binding : parse(binding));

function formatStep(step) {
  if (!isMac()) return [...shownMods(step.mods), shownKey(step.key)].join('+');
  const mods = shownMods(step.mods).join('');
  return mods + (mods && isMouseOrWheel(step.key) ? ' ' : '') + shownKey(step.key);
}

export function format(binding) {
  const steps = stepsOf(binding);
  return steps ? steps.map(formatStep).join(' ') : String(binding == null ? '' : binding);
}

function spokenStep(step) {
  const mods = isMac()
    ? step.mods.map((m) => MAC_MOD_SPOKEN[m])
    : LINUX_MOD_ORDER.filter((m) => step.mods.includes(m)).map((m) => LINUX_MOD_SPOKEN[m]);
  return [...mods, spokenKey(step.key)].join(' ');
}

export function spoken(binding) {
  const steps = stepsOf(binding);
  return steps ? steps.map(spokenStep).join(', then ') : String(binding == null ? '' : binding);
}

// Per step, one cap per modifier and one for the key: [[{text, symbol}, ...], ...].
export function caps(binding) {
  const steps = stepsOf(binding);
  if (!steps) return [];
  const mac = isMac();
  return steps.map((step) => [
    ...shownMods(step.mods).map((text) => ({ text, symbol: mac && text !== 'fn' })),
    { text: shownKey(step.key), symbol: SYMBOL_KEYS.has(shownKey(step.key)) },
  ]);
}

// ---- Shell cost and printable keys ----

const COST_END = 'This key will no longer reach the terminal.';
const TERMINAL_KEYS = new Set(['Enter', 'NumEnter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Up', 'Down',
  'Left', 'Right', 'Home', 'End', 'PageUp', 'PageDown']);
const ALT_MOVES = new Set(['Left', 'Right', 'Up', 'Down', 'Backspace', 'Delete']);
export const isFunctionKey = (key) => /^F[0-9]+$/.test(key);
const isPrintableKey = (key) => [...key].length === 1 || key === 'Space' || KEYPAD_PRINTABLE.test(key);

// What binding a step costs the shell and the programs in the terminal, or null.
export function shellCost(binding) {
  const steps = stepsOf(binding);
  if (!steps) return null;
  const { mods, key } = steps[0];
  if (isMouseOrWheel(key) || mods.includes('Cmd')) return null;
  const mac = isMac();
  // Linux terminals keep Ctrl+Shift with a letter or sign for their own commands.
  if (!mac && mods.includes('Ctrl') && mods.includes('Shift') && isPrintableKey(key)) return null;
  let text = null;
  if (mods.includes('Ctrl')) {
    text = mac ? 'Shells and programs such as vim, emacs and less use ⌃ keys.'
      : 'Shells and programs such as vim, emacs and less use Ctrl keys.';
  } else if (mods.includes('Alt')) {
    if (isPrintableKey(key) || ALT_MOVES.has(key)) {
      text = mac ? '⌥ keys type special characters and move by words in the shell.'
        : 'Alt keys move and edit by words in the shell.';
    }
  } else if (isPrintableKey(key)) text = `Typing ${shownKey(key)} would run the command instead of typing it.`;
  else if (isFunctionKey(key)) text = 'Programs such as htop and mc use F-keys.';
  else if (TERMINAL_KEYS.has(key)) text = `The terminal needs ${shownKey(key)}.`;
  return text ? `${text} ${COST_END}` : null;
}

export const isPrintableStep = (step) => step.mods.every((m) => m === 'Shift') && !isMouseOrWheel(step.key) &&
  isPrintableKey(step.key);
