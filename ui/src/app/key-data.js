// What a key typed before any terminal could take it sends to a shell once one can: the bytes
// the terminal widget would have sent for it at a fresh prompt.

const kNamed = {
  Enter: '\r', Backspace: '\x7f', Tab: '\t', Escape: '\x1b',
  ArrowUp: '\x1b[A', ArrowDown: '\x1b[B', ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D',
  Home: '\x1b[H', End: '\x1b[F', Insert: '\x1b[2~', Delete: '\x1b[3~', PageUp: '\x1b[5~', PageDown: '\x1b[6~',
};

// Ctrl with a key that has no letter of its own, as xterm sends it.
const kCtrlSigns = {
  ' ': '\x00', '@': '\x00', 2: '\x00', '[': '\x1b', 3: '\x1b', '\\': '\x1c', 4: '\x1c',
  ']': '\x1d', 5: '\x1d', '^': '\x1e', 6: '\x1e', _: '\x1f', '-': '\x1f', 7: '\x1f', '?': '\x7f', 8: '\x7f',
};

function ctrlData(key) {
  // By its place on the keyboard, so Ctrl+C interrupts on any layout.
  const letter = /^Key([A-Z])$/.exec(key.code || '');
  const ch = letter ? letter[1].toLowerCase() : String(key.key).toLowerCase();
  if (/^[a-z]$/.test(ch)) return String.fromCharCode(ch.charCodeAt(0) & 31);
  return kCtrlSigns[ch] || '';
}

// key: {key, code, ctrlKey, altKey, shiftKey, metaKey}; '' for a key that sends nothing (a
// modifier alone, Super's combinations and Ctrl+Shift's, which are the window's own).
export function keyData(key) {
  if (!key || typeof key.key !== 'string' || key.metaKey || (key.ctrlKey && key.shiftKey)) return '';
  let data = '';
  if (key.key === 'Tab' && key.shiftKey) data = '\x1b[Z';
  else if (key.key === 'Backspace' && key.ctrlKey) data = '\x08';
  else if (Object.hasOwn(kNamed, key.key)) data = kNamed[key.key];
  else if ([...key.key].length === 1) data = key.ctrlKey ? ctrlData(key) : key.key;
  if (!data) return '';
  return key.altKey ? '\x1b' + data : data;
}
