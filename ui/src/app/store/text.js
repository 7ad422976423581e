// What a terminal's saved text must satisfy: enough of it to be worth keeping, and a size under
// the store's cap, reached by halving the scrollback. No DOM and no shell, so tests import it.

export const kContentsCap = 32 * 1024 * 1024;
export const kMinScrollback = 500;

// Worth keeping: at least three lines of the normal screen hold text. A bare prompt, even one
// of two lines, is not; a line wrapped over several rows counts once.
export function hasText(term) {
  const buf = term.buffer.normal;
  let lines = 0;
  let inLine = false;
  for (let i = 0; i < buf.length; i++) {
    const row = buf.getLine(i);
    if (!row) continue;
    if (!row.isWrapped) inLine = false;
    if (!inLine && row.translateToString(true).trim() !== '') {
      inLine = true;
      if (++lines >= 3) return true;
    }
  }
  return false;
}

// Counting UTF-8 bytes is only worth it when the UTF-16 count can't settle the question.
export function fitsCap(text, cap) {
  if (text.length * 3 <= cap) return true;
  return new TextEncoder().encode(text).length <= cap;
}

// serialize(scrollback) as text under the cap: over it the scrollback is halved until it fits,
// and nothing (null) once even 500 lines or fewer don't.
export function serializeWithin(serialize, scrollback, cap = kContentsCap) {
  let lines = scrollback;
  for (;;) {
    const text = serialize(lines);
    if (fitsCap(text, cap)) return text;
    if (lines <= kMinScrollback) return null;
    lines = Math.floor(lines / 2);
  }
}
