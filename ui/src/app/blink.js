// The focused terminal's blinking cursor, driven by one timer of the page: shown for half a
// second, hidden for half a second, shown again whenever its row is drawn anew (a key, output).
// The widget's own blink is an endless shadow animation, the kind the page keeps out of its
// style sheets; a class on the cursor's cell changes it twice a second and nothing more. The
// timer runs only while the window is shown and in front and a terminal has the keyboard.

import { focusedPane } from './model.js';

export const kBlinkHalf = 500;
export const kCursorOff = 'ot-cursor-off';

const state = { term: null, timer: 0, off: false, rendered: null };

// The widget's cursor cell while it blinks; the widget makes it anew when it draws its row.
const cursorCell = (term) => (term && term.element ? term.element.querySelector('.xterm-rows .xterm-cursor-blink') : null);

function paint() {
  const cell = cursorCell(state.term);
  if (cell && cell.classList.contains(kCursorOff) !== state.off) cell.classList.toggle(kCursorOff, state.off);
}

function tick() {
  state.off = !state.off;
  paint();
  state.timer = setTimeout(tick, kBlinkHalf);
}

// Visible for a full half period from now on.
function restart() {
  if (state.timer) clearTimeout(state.timer);
  state.off = false;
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
  if (state.rendered) state.rendered.dispose();
  state.rendered = null;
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
  // A drawn cursor row starts the cycle again, as a moving cursor never hides mid-move.
  state.rendered = term.onRender(({ start, end }) => {
    const row = term.buffer.active.cursorY;
    if (row >= start && row <= end) restart();
  });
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
