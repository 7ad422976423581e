// The focused terminal's blinking cursor, driven by one timer of the page: shown for half a
// second, hidden for half a second, shown again whenever its row is drawn anew (a key, output).
// The widget's own blink is an endless shadow animation, the kind the page keeps out of its
// style sheets; a class on the cursor's cell changes it twice a second and nothing more. The
// timer runs only while the window is shown and in front and a terminal has the keyboard.
// Like the desktop's own text carets, it rests, shown, once the desktop's blink timeout has
// passed without a key or a move, and blinks again at the next one.

import { shell } from './env.js';
import { focusedPane } from './model.js';

export const kBlinkHalf = 500;
export const kCursorOff = 'ot-cursor-off';

const state = { term: null, timer: 0, off: false, watches: [], since: 0 };

// Milliseconds of blinking after the last key or move; 0 for no end.
function blinkSpan() {
  const seconds = Number(shell && shell.desktop ? shell.desktop.cursorBlinkTimeout : 0);
  return Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : 0;
}

// The widget's cursor cell while it blinks; the widget makes it anew when it draws its row.
const cursorCell = (term) => (term && term.element ? term.element.querySelector('.xterm-rows .xterm-cursor-blink') : null);

function paint() {
  const cell = cursorCell(state.term);
  if (cell && cell.classList.contains(kCursorOff) !== state.off) cell.classList.toggle(kCursorOff, state.off);
}

function tick() {
  const span = blinkSpan();
  if (!state.off && span && Date.now() - state.since >= span) {
    // At rest, shown: no timer runs until the next key or move.
    state.timer = 0;
    return;
  }
  state.off = !state.off;
  paint();
  state.timer = setTimeout(tick, kBlinkHalf);
}

// Visible for a full half period from now on.
function restart() {
  if (state.timer) clearTimeout(state.timer);
  state.off = false;
  state.since = Date.now();
  paint();
  state.timer = setTimeout(tick, kBlinkHalf);
}

function stop() {
  if (state.timer) clearTimeout(state.timer);
  state.timer = 0;
  if (state.off) {
    state.off = false;
    paint();
  }
  for (const watch of state.watches) watch.dispose();
  state.watches = [];
  state.term = null;
}

function wanted() {
  if (document.hidden || !document.hasFocus()) return null;
  const pane = focusedPane();
  const term = pane && !pane.dead ? pane.term : null;
  if (!term || !term.options.cursorBlink || !term.textarea || document.activeElement !== term.textarea) return null;
  return term;
}

// Follows where the keyboard is; every change of window focus, visibility, element focus and
// the reduce-motion setting comes through here.
export function syncBlink() {
  const term = wanted();
  if (term === state.term) return;
  stop();
  if (!term) return;
  state.term = term;
  // A drawn cursor row starts the cycle again, as a moving cursor never hides mid-move; so does
  // a key, even one the program doesn't echo.
  state.watches = [
    term.onRender(({ start, end }) => {
      const row = term.buffer.active.cursorY;
      if (row >= start && row <= end) restart();
    }),
    term.onData(() => restart()),
  ];
  restart();
}

export function wireBlink() {
  const later = () => setTimeout(syncBlink, 0);
  window.addEventListener('focus', later);
  window.addEventListener('blur', later);
  document.addEventListener('visibilitychange', later);
  document.addEventListener('focusin', later);
  document.addEventListener('focusout', later);
  try {
    window.matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', later);
  } catch (e) { /* not followed */ }
}
