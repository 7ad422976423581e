// The page's command registry (window.OTCommands). Its grammar of key bindings is the core's,
// rule for rule, so that a binding is judged the same on both sides; a shared table of cases
// runs against both. The few corners where the two differ are marked below.
(function () {
  'use strict';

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

  const isMouseOrWheel = (key) => key.startsWith('Mouse') || key.startsWith('Wheel');

  function parseKey(piece) {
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
  function parse(text) {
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

  const stepText = (step) => step.mods.map((m) => `${m}+`).join('') + step.key;

  // The canonical text of a binding, or null when it isn't one.
  function canonical(text) {
    const steps = parse(text);
    return steps ? steps.map(stepText).join(' ') : null;
  }


  // ---- Display forms ----

  const MOD_SYMBOL = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Cmd: '⌘', Fn: 'fn' };
  const MOD_SPOKEN = { Ctrl: 'Control', Alt: 'Option', Shift: 'Shift', Cmd: 'Command', Fn: 'Function' };

  const KEY_SHOWN = {
    Up: '↑', Down: '↓', Left: '←', Right: '→', Enter: '↵', Backspace: '⌫', Delete: '⌦',
    Escape: 'esc', Tab: '⇥', Space: 'Space', PageUp: 'PgUp', PageDown: 'PgDn', '-': '−',
    MouseMiddle: 'Middle click', MouseBack: 'Back button', MouseForward: 'Forward button',
    WheelUp: 'Wheel up', WheelDown: 'Wheel down', WheelLeft: 'Wheel left', WheelRight: 'Wheel right',
  };
  const KEY_SPOKEN = {
    Up: 'Up Arrow', Down: 'Down Arrow', Left: 'Left Arrow', Right: 'Right Arrow', Enter: 'Return',
    Backspace: 'Delete', Delete: 'Forward Delete', Escape: 'Escape', PageUp: 'Page Up', PageDown: 'Page Down',
    '-': 'Minus', '=': 'Equals', ',': 'Comma', '.': 'Period', '/': 'Slash', '\\': 'Backslash',
    '[': 'Left Bracket', ']': 'Right Bracket', ';': 'Semicolon', "'": 'Quote', '`': 'Backtick', '§': 'Section',
  };
  const KEYPAD_SHOWN = {
    Add: '+', Subtract: '−', Multiply: '×', Divide: '÷', Decimal: '.', Enter: '↵', Equal: '=', Clear: 'Clear',
  };
  const KEYPAD_SPOKEN = { '−': 'Minus', '×': 'Times', '÷': 'Divide', '↵': 'Enter' };
  const SYMBOL_KEYS = new Set(['↑', '↓', '←', '→', '↵', '⌫', '⌦', '⇥']);
  const KEYPAD_KEY = /^Num([0-9]|Add|Subtract|Multiply|Divide|Decimal|Enter|Equal|Clear)$/;
  const KEYPAD_PRINTABLE = /^Num([0-9]|Add|Subtract|Multiply|Divide|Decimal|Equal)$/;

  function shownKey(key) {
    const pad = KEYPAD_KEY.exec(key);
    if (pad) return `Keypad ${KEYPAD_SHOWN[pad[1]] || pad[1]}`;
    const mouse = /^Mouse([0-9]+)$/.exec(key);
    if (mouse) return `Mouse button ${mouse[1]}`;
    return Object.prototype.hasOwnProperty.call(KEY_SHOWN, key) ? KEY_SHOWN[key] : key;
  }

  function spokenKey(key) {
    const pad = KEYPAD_KEY.exec(key);
    if (pad) {
      const shown = KEYPAD_SHOWN[pad[1]] || pad[1];
      return `Keypad ${KEYPAD_SPOKEN[shown] || shown}`;
    }
    return Object.prototype.hasOwnProperty.call(KEY_SPOKEN, key) ? KEY_SPOKEN[key] : shownKey(key);
  }

  // Accepts a binding text or parsed steps; a text that isn't a binding comes back unchanged.
  const stepsOf = (binding) => (Array.isArray(binding) ? binding : parse(binding));

  function formatStep(step) {
    const mods = step.mods.map((m) => MOD_SYMBOL[m]).join('');
    return mods + (mods && isMouseOrWheel(step.key) ? ' ' : '') + shownKey(step.key);
  }

  function format(binding) {
    const steps = stepsOf(binding);
    return steps ? steps.map(formatStep).join(' ') : String(binding == null ? '' : binding);
  }

  const spokenStep = (step) => [...step.mods.map((m) => MOD_SPOKEN[m]), spokenKey(step.key)].join(' ');

  function spoken(binding) {
    const steps = stepsOf(binding);
    return steps ? steps.map(spokenStep).join(', then ') : String(binding == null ? '' : binding);
  }

  // Per step, one cap per modifier and one for the key: [[{text, symbol}, ...], ...].
  function caps(binding) {
    const steps = stepsOf(binding);
    if (!steps) return [];
    return steps.map((step) => [
      ...step.mods.map((m) => ({ text: MOD_SYMBOL[m], symbol: m !== 'Fn' })),
      { text: shownKey(step.key), symbol: SYMBOL_KEYS.has(shownKey(step.key)) },
    ]);
  }

  // ---- Shell cost and printable keys ----

  const COST_END = 'This key will no longer reach the terminal.';
  const TERMINAL_KEYS = new Set(['Enter', 'NumEnter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Up', 'Down',
    'Left', 'Right', 'Home', 'End', 'PageUp', 'PageDown']);
  const ALT_MOVES = new Set(['Left', 'Right', 'Up', 'Down', 'Backspace', 'Delete']);
  const isFunctionKey = (key) => /^F[0-9]+$/.test(key);
  const isPrintableKey = (key) => [...key].length === 1 || key === 'Space' || KEYPAD_PRINTABLE.test(key);

  // What binding a step costs the shell and the programs in the terminal, or null.
  function shellCost(binding) {
    const steps = stepsOf(binding);
    if (!steps) return null;
    const { mods, key } = steps[0];
    if (isMouseOrWheel(key) || mods.includes('Cmd')) return null;
    let text = null;
    if (mods.includes('Ctrl')) text = 'Shells and programs such as vim, emacs and less use ⌃ keys.';
    else if (mods.includes('Alt')) {
      if (isPrintableKey(key) || ALT_MOVES.has(key)) text = '⌥ keys type special characters and move by words in the shell.';
    } else if (isPrintableKey(key)) text = `Typing ${shownKey(key)} would run the command instead of typing it.`;
    else if (isFunctionKey(key)) text = 'Programs such as htop and mc use F-keys.';
    else if (TERMINAL_KEYS.has(key)) text = `The terminal needs ${shownKey(key)}.`;
    return text ? `${text} ${COST_END}` : null;
  }

  const isPrintableStep = (step) => step.mods.every((m) => m === 'Shift') && !isMouseOrWheel(step.key) &&
    isPrintableKey(step.key);

  // ---- State ----

  const shell = window.otShell || null;
  const doc = window.document || null;
  const own = (obj, key) => !!obj && Object.prototype.hasOwnProperty.call(obj, key);
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const log = (...args) => { if (typeof console !== 'undefined') console.error(...args); };

  const state = {
    table: { commands: [], categories: [], reserved: [], menus: [] },
    byId: new Map(),
    overrides: { bindings: {}, global: {} },
    info: { path: null, error: null, accels: {}, globalStatus: {}, globalsEnabled: true },
    single: new Map(),   // step text -> command id
    chords: new Map(),   // first step text -> Map(second step text -> command id)
    clashes: [],
    adopted: 0,          // ticket of the last answer taken in
    tickets: 0,
  };
  const implementations = new Map();
  const internals = new Map();
  const listeners = new Set();
  let mouseHook = null;

  const CHORD_MS = 2000;
  const SWALLOW_MS = 30;
  const BURST_MS = 250;
  const BURST_PX = 100;
  const LINE_PX = 16;
  const MENU_ECHO_MS = 500;
  const RECORD_WHEEL_MS = 400;

  let pending = null;     // {steps, text, timer}
  let lastRun = null;     // {id, time}
  let recorder = null;    // the recording in progress
  let swallow = null;     // {button, seen: Set of press event types, timer}
  const burst = { time: -Infinity, sum: 0 };
  const taken = new WeakSet();

  // ---- Bindings of a command ----

  // Canonical texts of a list, invalid and repeated ones dropped.
  function canonicalList(list) {
    const out = [];
    for (const text of Array.isArray(list) ? list : []) {
      const c = canonical(text);
      if (c !== null && !out.includes(c)) out.push(c);
    }
    return out;
  }

  const get = (id) => state.byId.get(id) || null;
  const defaultsOf = (id) => canonicalList(get(id) && get(id).keys);
  const fixedOf = (id) => canonicalList(get(id) && get(id).fixed);
  const userIn = (overrides, id) => (own(overrides.bindings, id) ? canonicalList(overrides.bindings[id]) : defaultsOf(id));
  const globalsIn = (overrides, id) => (own(overrides.global, id) ? canonicalList(overrides.global[id]) : []);
  const userBindings = (id) => userIn(state.overrides, id);
  const globalsOf = (id) => globalsIn(state.overrides, id);
  const bindingsOf = (id) => {
    const all = fixedOf(id);
    for (const b of userBindings(id)) if (!all.includes(b)) all.push(b);
    return all;
  };
  const isModified = (id) => own(state.overrides.bindings, id) || own(state.overrides.global, id);

  // ---- Loading ----

  function rebuild() {
    const single = new Map();
    const chords = new Map();
    const clashes = [];
    const owner = new Map();
    const claim = (binding, id, matched) => {
      if (owner.has(binding)) {
        if (owner.get(binding) !== id) clashes.push({ binding, ids: [owner.get(binding), id], prefix: false });
        return;
      }
      owner.set(binding, id);
      if (!matched) return;
      const [first, second] = binding.split(' ');
      if (second === undefined) single.set(first, id);
      else {
        if (!chords.has(first)) chords.set(first, new Map());
        chords.get(first).set(second, id);
      }
    };
    for (const command of state.table.commands) {
      // The standard menu item handles a fixed binding; claiming it keeps others off it.
      for (const b of fixedOf(command.id)) claim(b, command.id, false);
      if (command.globalOnly) continue;
      for (const b of userBindings(command.id)) claim(b, command.id, true);
    }
    for (const [first, seconds] of chords) {
      if (!owner.has(first)) continue;
      const ids = [owner.get(first)];
      for (const id of seconds.values()) if (!ids.includes(id)) ids.push(id);
      clashes.push({ binding: first, ids, prefix: true });
    }
    state.single = single;
    state.chords = chords;
    state.clashes = clashes;
  }

  function adopt(answer, ticket) {
    if (!isObject(answer)) throw new Error('the key bindings answer is not an object');
    if (ticket <= state.adopted) return;
    state.adopted = ticket;
    const table = answer.table;
    if (isObject(table) && Array.isArray(table.commands)) {
      const commands = table.commands.filter((c) => isObject(c) && typeof c.id === 'string');
      state.table = {
        ...table,
        commands,
        categories: Array.isArray(table.categories) ? table.categories : [],
        reserved: Array.isArray(table.reserved) ? table.reserved.filter(isObject) : [],
        menus: Array.isArray(table.menus) ? table.menus : [],
      };
      state.byId = new Map();
      for (const c of commands) if (!state.byId.has(c.id)) state.byId.set(c.id, c);
    }
    const o = isObject(answer.overrides) ? answer.overrides : {};
    state.overrides = {
      bindings: isObject(o.bindings) ? o.bindings : {},
      global: isObject(o.global) ? o.global : {},
    };
    const before = state.info.error;
    state.info = {
      path: typeof answer.path === 'string' ? answer.path : null,
      error: typeof answer.error === 'string' && answer.error ? answer.error : null,
      accels: isObject(answer.accels) ? answer.accels : {},
      globalStatus: isObject(answer.globalStatus) ? answer.globalStatus : {},
      globalsEnabled: answer.globalsEnabled !== false,
    };
    rebuild();
    if (state.info.error && state.info.error !== before) toast(state.info.error, true);
    for (const fn of [...listeners]) {
      try {
        fn();
      } catch (e) {
        log('key bindings:', e);
      }
    }
    refreshHints();
  }

  function invoke(cmd, args) {
    if (!shell || !shell.core || typeof shell.core.invoke !== 'function') return Promise.reject('no connection to the app');
    try {
      return Promise.resolve(shell.core.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  async function load() {
    const ticket = ++state.tickets;
    adopt(await invoke('keys_get'), ticket);
  }

  // A later load that fails keeps what the registry has; the answer says whether it worked.
  const reload = () => load().then(() => true, () => false);

  // ---- Page helpers ----

  function toast(text, error) {
    if (typeof window.OTToast === 'function') {
      try { window.OTToast(text, !!error); } catch (e) { log('toast:', e); }
    } else log(text);
  }

  function announce(text) {
    if (typeof window.OTAnnounce !== 'function') return;
    try { window.OTAnnounce(text); } catch (e) { log('announce:', e); }
  }

  const overlayOpen = () => !!(doc && doc.querySelector('.overlay:not([hidden])'));

  const isTerminalInput = (el) => !!(el && el.classList && el.classList.contains('xterm-helper-textarea'));
  const terminalHasKeyboard = () => !!doc && isTerminalInput(doc.activeElement);

  function inTextField() {
    const el = doc && doc.activeElement;
    if (!el || el === doc.body || isTerminalInput(el)) return false;
    if (el.isContentEditable === true) return true;
    if (/^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName)) return true;
    return !!(el.closest && el.closest('[contenteditable]:not([contenteditable="false"])'));
  }

  // ---- Events to steps ----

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

  const isLoneModifier = (e) => MODIFIER_NAMES.has(e.key) || MODIFIER_CODE.test(e.code || '');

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
  function stepFromKey(e) {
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

  function heldMods(e) {
    const mods = eventMods(e, '');
    return { mods, shown: mods.map((m) => MOD_SYMBOL[m]).join('') };
  }

  // ---- Taking events ----

  function take(e) {
    taken.add(e);
    if (e.cancelable !== false) e.preventDefault();
    e.stopImmediatePropagation();
  }

  const handled = (e) => !!e && typeof e === 'object' && taken.has(e);

  // ---- The chord being typed ----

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

  function clearPending() {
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

  // ---- Running commands ----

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
        if (!fn) throw new Error('not available here');
        result = fn();
      }
    } catch (e) {
      return Promise.resolve(failed(command, e));
    }
    return Promise.resolve(result).then(() => true, (e) => failed(command, e));
  }

  const run = (id) => runCommand(id, false);

  function onCmd(id) {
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

  // ---- Recording ----

  function endRecording(reason) {
    const r = recorder;
    if (!r) return;
    recorder = null;
    if (typeof r.end === 'function') {
      try { r.end(reason); } catch (e) { log('recording:', e); }
    }
  }

  function recorded(step) {
    const r = recorder;
    if (!r || typeof r.step !== 'function') return;
    try { r.step(stepText(step), step); } catch (e) { log('recording:', e); }
  }

  function preview(e) {
    const r = recorder;
    if (!r || typeof r.preview !== 'function') return;
    try { r.preview(heldMods(e)); } catch (err) { log('recording:', err); }
  }

  function recordKey(e) {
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

  const inZone = (target) => {
    const zone = recorder && recorder.zone;
    return !zone || typeof zone.contains !== 'function' || (!!target && zone.contains(target));
  };

  // options: {zone (element), step(text, step), preview({mods, shown}), end(reason), pass(event)}.
  function record(options) {
    endRecording('replaced');
    clearPending();
    const o = options || {};
    recorder = { zone: o.zone || null, step: o.step, preview: o.preview, end: o.end, pass: o.pass, held: false,
      lastWheel: -Infinity };
  }

  const stopRecording = () => endRecording('stopped');
  const recording = () => recorder !== null;

  // ---- Listeners ----

  function onKey(e) {
    if (recorder) {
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
    if (recorder) {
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

  function onWheel(e) {
    const step = stepFromKey(e);
    if (!step || step.mods.length === 0) return;
    const now = Date.now();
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
    if (recorder && recorder.held) endRecording('system');
  }

  // ---- Checking and saving bindings ----

  function reservedFor(binding) {
    for (const r of state.table.reserved) {
      if (typeof r.keys === 'string' && canonical(r.keys) === binding) return r;
    }
    return null;
  }

  const title = (id) => (get(id) ? get(id).title || id : id);

  // The rules a binding must pass whatever the person has now: an error text, or null.
  function ruleError(id, binding, steps, global) {
    const shown = format(steps);
    for (const command of state.table.commands) {
      if (!fixedOf(command.id).includes(binding)) continue;
      return command.id === id ? `${shown} is already ${command.title}.`
        : `${shown} is ${command.title}, built into the macOS menus. It can't be changed.`;
    }
    if (binding === 'Alt+Cmd+H') return `${shown} is Hide Others in the Ombrel Terminal menu. It can't be changed.`;
    if (global) {
      const step = steps[0];
      if (steps.length > 1 || isMouseOrWheel(step.key) || step.mods.includes('Fn')) {
        return 'A global hotkey must be one key with modifiers: no chord, mouse button, wheel or fn.';
      }
      if (!step.mods.some((m) => m === 'Cmd' || m === 'Ctrl' || m === 'Alt') && !isFunctionKey(step.key)) {
        return 'A global hotkey needs ⌘, ⌃ or ⌥ (or an F-key), or it would take that key from every app.';
      }
      const r = reservedFor(binding);
      if (r) return `macOS uses ${shown}: it ${r.why}.`;
    } else if (steps[0].mods.length === 0 && steps[0].key.startsWith('Wheel')) {
      return 'The wheel needs a modifier (for example ⌘ Wheel up), or it would stop scrolling.';
    }
    return null;
  }

  function conflictsWith(id, binding, global) {
    const first = binding.split(' ')[0];
    const single = !binding.includes(' ');
    const out = [];
    for (const command of state.table.commands) {
      const lists = [];
      if (!(command.id === id && !global) && !command.globalOnly) lists.push([userBindings(command.id), false]);
      if (!(command.id === id && global)) lists.push([globalsOf(command.id), true]);
      for (const [list, hot] of lists) {
        for (const other of list) {
          let clash = other === binding;
          if (!clash && !global && !hot) {
            clash = single ? other.split(' ')[0] === binding && other.includes(' ') : other === first;
          }
          if (clash) out.push({ id: command.id, title: command.title, binding: other, global: hot });
        }
      }
    }
    return out;
  }

  // Judges a proposed binding for a command: {binding, error}, or
  // {binding, conflicts, cost, confirm, note, printable}.
  function check(id, text, options) {
    const { global = false, recorded: wasRecorded = false } = options || {};
    const binding = canonical(text);
    if (binding === null) {
      return {
        binding: null,
        error: `“${String(text == null ? '' : text)}” isn't a key binding. Examples: Shift+Cmd+D, Cmd+K Cmd+T, Alt+MouseMiddle, Cmd+WheelUp.`,
      };
    }
    const steps = parse(binding);
    const shown = format(steps);
    let error = null;
    if (!get(id)) error = `unknown command “${id}”`;
    if (!error) {
      const fixed = state.table.commands.find((c) => fixedOf(c.id).includes(binding));
      if (!fixed) {
        if (global && globalsOf(id).includes(binding)) error = `${shown} is already a global hotkey for ${title(id)}.`;
        else if (!global && userBindings(id).includes(binding)) error = `${shown} is already bound to ${title(id)}.`;
      }
    }
    if (!error) error = ruleError(id, binding, steps, global);
    if (error) return { binding, error };

    const confirm = [];
    let note = null;
    let cost = null;
    let printable = false;
    if (!global) {
      const r = reservedFor(binding);
      if (r && wasRecorded) {
        note = `macOS normally uses ${shown} (it ${r.why}), but it reached Ombrel, so it's free on this Mac.`;
      } else if (r) {
        confirm.push(`macOS uses ${shown}: it ${r.why}, so Ombrel usually never sees it. It only works if that shortcut is off in System Settings › Keyboard › Keyboard Shortcuts.`);
      }
      cost = shellCost(steps);
      printable = isPrintableStep(steps[0]);
      if (printable) {
        confirm.push(`${shown} types a character. Bound to a command, it won't type anything in the terminal or anywhere else.`);
      }
    }
    return { binding, conflicts: conflictsWith(id, binding, global), cost, confirm, note, printable };
  }

  function conflictText(conflicts) {
    return (Array.isArray(conflicts) ? conflicts : []).map((c) => (c.global
      ? `${format(c.binding)} is already the global hotkey for ${title(c.id)}`
      : `${format(c.binding)} is already ${title(c.id)}`)).join('; ');
  }

  const copyOverrides = (o) => ({
    bindings: Object.fromEntries(Object.entries(o.bindings || {}).map(([k, v]) => [k, Array.isArray(v) ? [...v] : v])),
    global: Object.fromEntries(Object.entries(o.global || {}).map(([k, v]) => [k, Array.isArray(v) ? [...v] : v])),
  });

  // Puts one command's list into a set of overrides, keeping only what differs from the defaults.
  function putList(next, section, id, list) {
    const clean = canonicalList(list);
    if (section === 'global') {
      if (clean.length) next.global[id] = clean;
      else delete next.global[id];
      return;
    }
    const defaults = defaultsOf(id);
    const same = get(id) && clean.length === defaults.length && clean.every((b, i) => b === defaults[i]);
    if (same) delete next.bindings[id];
    else next.bindings[id] = clean;
  }

  const listIn = (next, section, id) => (section === 'global' ? globalsIn(next, id) : userIn(next, id));

  // Sends a complete set of overrides (only differences are kept) and takes in the answer. A
  // refusal rejects with the core's message and leaves the registry as it was.
  async function save(overrides) {
    const given = isObject(overrides) ? overrides : {};
    const next = { bindings: {}, global: {} };
    for (const section of ['bindings', 'global']) {
      const map = isObject(given[section]) ? given[section] : {};
      for (const [id, list] of Object.entries(map)) {
        if (get(id)) putList(next, section, id, list);
        else next[section][id] = list;
      }
    }
    const ticket = ++state.tickets;
    const answer = await invoke('keys_set', { overrides: next });
    adopt(answer, ticket);
    return answer;
  }

  // options: {global, replace (the binding it takes the place of)}.
  function addBinding(id, result, options) {
    const { global = false, replace = null } = options || {};
    const checked = typeof result === 'string' ? check(id, result, { global }) : result;
    if (!checked || checked.error || !checked.binding) {
      return Promise.reject(checked && checked.error ? checked.error : 'not a key binding');
    }
    const next = copyOverrides(state.overrides);
    for (const c of checked.conflicts || []) {
      const section = c.global ? 'global' : 'bindings';
      putList(next, section, c.id, listIn(next, section, c.id).filter((b) => b !== c.binding));
    }
    const section = global ? 'global' : 'bindings';
    const list = listIn(next, section, id);
    const at = replace ? list.indexOf(canonical(replace)) : -1;
    if (at >= 0) list[at] = checked.binding;
    else list.push(checked.binding);
    putList(next, section, id, list);
    return save(next);
  }

  function removeBinding(id, binding, options) {
    const section = options && options.global ? 'global' : 'bindings';
    const next = copyOverrides(state.overrides);
    const gone = canonical(binding);
    putList(next, section, id, listIn(next, section, id).filter((b) => b !== gone));
    return save(next);
  }

  // For each default of a command that other commands now hold: {binding, ids}.
  function resetPlan(id) {
    const plan = [];
    for (const binding of defaultsOf(id)) {
      const ids = state.table.commands
        .filter((c) => c.id !== id && !c.globalOnly && userBindings(c.id).includes(binding))
        .map((c) => c.id);
      if (ids.length) plan.push({ binding, ids });
    }
    return plan;
  }

  function resetCommand(id) {
    const next = copyOverrides(state.overrides);
    for (const { binding, ids } of resetPlan(id)) {
      for (const other of ids) putList(next, 'bindings', other, listIn(next, 'bindings', other).filter((b) => b !== binding));
    }
    delete next.bindings[id];
    delete next.global[id];
    return save(next);
  }

  const resetAll = () => save({ bindings: {}, global: {} });

  const exportText = () => `${JSON.stringify({ bindings: state.overrides.bindings, global: state.overrides.global }, null, 2)}\n`;

  const IMPORT_SHAPE = 'Expected an object like {"bindings": {"split:row": ["Cmd+E"]}}.';

  // Reads exported or hand-written bindings without saving: {overrides, dropped} or {error}.
  function importText(text) {
    let value;
    try {
      value = JSON.parse(String(text));
    } catch (e) {
      return { error: `That isn't JSON: ${messageOf(e)}` };
    }
    if (!isObject(value)) return { error: IMPORT_SHAPE };
    const sectioned = own(value, 'bindings') || own(value, 'global');
    const sections = sectioned ? { bindings: value.bindings, global: value.global } : { bindings: value, global: undefined };
    for (const s of Object.values(sections)) if (s !== undefined && !isObject(s)) return { error: IMPORT_SHAPE };
    const overrides = { bindings: {}, global: {} };
    const dropped = [];
    for (const section of ['bindings', 'global']) {
      const hot = section === 'global';
      for (const [id, given] of Object.entries(sections[section] || {})) {
        const command = get(id);
        if (!command) { dropped.push(`unknown command “${id}”`); continue; }
        const name = command.title || id;
        if (hot && !command.global) { dropped.push(`${name} can't have a global hotkey`); continue; }
        if (!Array.isArray(given)) { dropped.push(`${name}: not a list`); continue; }
        const list = [];
        for (const element of given.slice(0, 8)) {
          const binding = typeof element === 'string' ? canonical(element) : null;
          if (binding === null) { dropped.push(`${name}: “${String(element)}” isn't a key binding`); continue; }
          // Only the binding's own rules: the person's current hot keys don't stand in the way.
          const error = hot ? ruleError(id, binding, parse(binding), true) : null;
          if (error) { dropped.push(`${name}: ${error}`); continue; }
          if (!list.includes(binding)) list.push(binding);
        }
        if (list.length || (!hot && given.length === 0)) overrides[section][id] = list;
      }
    }
    return { overrides, dropped };
  }

  // ---- Hints ----

  function shortcut(id) {
    const first = bindingsOf(id)[0];
    return first ? format(first) : '';
  }

  function hint(label, id) {
    const keys = shortcut(id);
    return keys ? `${label} (${keys})` : String(label);
  }

  function paintDecorated(el) {
    const text = hint(el.getAttribute('data-cmd-label') || '', el.getAttribute('data-cmd-hint'));
    el.title = text;
    if (!el.hasAttribute('data-cmd-keep-label')) el.setAttribute('aria-label', text);
  }

  // options: {keepLabel: true} leaves the element's accessible label alone.
  function decorate(el, id, label, options) {
    if (!el || typeof el.setAttribute !== 'function') return el;
    el.setAttribute('data-cmd-hint', id);
    el.setAttribute('data-cmd-label', label == null ? '' : String(label));
    if (options && options.keepLabel) el.setAttribute('data-cmd-keep-label', '');
    else el.removeAttribute('data-cmd-keep-label');
    paintDecorated(el);
    return el;
  }

  function refreshHints() {
    if (!doc) return;
    for (const el of doc.querySelectorAll('[data-cmd-hint]')) paintDecorated(el);
    for (const el of doc.querySelectorAll('[data-cmd-keys]')) {
      const text = shortcut(el.getAttribute('data-cmd-keys'));
      el.textContent = text;
      const wrap = el.closest('.hint') || el.closest('[data-cmd-wrap]') || el;
      wrap.hidden = !text;
    }
  }

  function onChange(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.add(fn);
    return () => { listeners.delete(fn); };
  }

  // ---- Registrations ----

  function register(target, map) {
    if (!isObject(map)) return;
    for (const [id, fn] of Object.entries(map)) {
      if (typeof fn === 'function') target.set(id, fn);
    }
  }

  const api = {
    parse, canonical, format, spoken, caps, shellCost, stepFromKey,
    implement: (map) => register(implementations, map),
    internal: (map) => register(internals, map),
    beforeMouse: (fn) => { mouseHook = typeof fn === 'function' ? fn : null; },
    run,
    has: (id) => state.byId.has(id),
    implemented: (id) => !!get(id) && (get(id).app === true || implementations.has(id)),
    list: () => [...state.table.commands],
    get,
    categories: () => [...state.table.categories],
    reserved: () => [...state.table.reserved],
    bindingsOf, userBindings, defaultsOf, fixedOf, globalsOf, isModified,
    clashes: () => state.clashes.map((c) => ({ ...c, ids: [...c.ids] })),
    info: () => ({ ...state.info }),
    lookup: (binding) => {
      const c = canonical(binding);
      return (c !== null && state.single.get(c)) || null;
    },
    check, conflictText, addBinding, removeBinding, resetCommand, resetPlan, resetAll, save,
    exportText, importText, record, stopRecording, recording,
    shortcut, hint, decorate, refreshHints, onChange, handled, reload,
  };

  // Page files that ran earlier may have put their own entries here; those stay.
  const target = window.OTCommands || {};
  for (const [key, value] of Object.entries(api)) if (!own(target, key)) target[key] = value;
  window.OTCommands = target;

  if (!shell || typeof window.addEventListener !== 'function') {
    if (!own(target, 'ready')) target.ready = Promise.resolve();
    return;
  }

  window.addEventListener('keydown', onKey, true);
  window.addEventListener('keyup', onKey, true);
  for (const type of ['pointerdown', 'mousedown']) window.addEventListener(type, onPress, true);
  for (const type of ['pointerup', 'mouseup', 'auxclick', 'click']) window.addEventListener(type, onRelease, true);
  window.addEventListener('wheel', onWheel, { capture: true, passive: false });
  window.addEventListener('blur', onBlur);

  if (shell.event && typeof shell.event.listen === 'function') {
    const listen = (name, cb) => {
      try {
        Promise.resolve(shell.event.listen(name, cb)).catch((e) => log(`${name}:`, e));
      } catch (e) {
        log(`${name}:`, e);
      }
    };
    listen('keys-changed', () => { reload(); });
    listen('cmd', (event) => onCmd(event && event.payload));
  }

  const first = load().catch((e) => log('key bindings:', e));
  if (!own(target, 'ready')) target.ready = first;
})();
